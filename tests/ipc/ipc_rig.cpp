/*
 * Drives one server by explicit poll passes on a fake clock and talks to it as a raw client. A
 * test takes defaults(), opens the server, connects, then alternates send_all, pump and drain, and
 * turns the bytes back into frames with split. SetUp swaps the clock in before the server exists,
 * and TearDown puts the old one back after the close.
 */
#include "ipc_rig.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ipctest {

std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "{type " << f.type << ", id " << f.id << ", status " << f.status << ", payload "
            << f.payload.size() << " bytes \"" << f.payload.substr(0, 24) << "\"}";
}

std::string wire(uint16_t type, uint64_t id, uint32_t deadline_ms, const std::string& payload,
                 uint32_t status) {
  qm_ipc_header h{1, type, static_cast<uint32_t>(payload.size()), id, deadline_ms, status};
  uint8_t raw[QM_IPC_HEADER_BYTES];
  qm_ipc_encode_header(raw, &h);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw) + payload;
}

std::vector<Frame> split(const std::string& bytes, std::string* rest) {
  std::vector<Frame> out;
  size_t pos = 0;
  // pos never passes the end, so the unsigned subtraction cannot wrap. The loop stops at a bad
  // header or a frame cut short, leaving those bytes for rest.
  while (bytes.size() - pos >= QM_IPC_HEADER_BYTES) {
    qm_ipc_header h{};
    if (!qm_ipc_decode_header(reinterpret_cast<const uint8_t*>(bytes.data() + pos), &h)) break;
    if (bytes.size() - pos < QM_IPC_HEADER_BYTES + h.length) break;
    out.push_back({h.type, h.request_id, h.status, bytes.substr(pos + QM_IPC_HEADER_BYTES, h.length)});
    pos += QM_IPC_HEADER_BYTES + h.length;
  }
  if (rest) *rest = bytes.substr(pos);
  return out;
}

Drained drain(int fd) {
  Drained d;
  char buf[65536];
  for (;;) {
    // Reads until the socket is empty. An empty but open socket gives EAGAIN, which leaves eof
    // false.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      d.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A Unix socket closed while its peer's bytes sat unread reports a reset: closed too.
    d.eof = n == 0 || (n < 0 && errno == ECONNRESET);
    return d;
  }
}

void send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error that the assertion reports,
    // instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    off += static_cast<size_t>(n);
  }
}

uint32_t Handler::handle(void* ctx, const uint8_t* p, uint64_t n, uint8_t* out, uint64_t* out_n) {
  auto* self = static_cast<Handler*>(ctx);
  std::string in(reinterpret_cast<const char*>(p), n);
  ++self->calls;
  if (in == "slow") VirtualClock::now += 50;
  // Only an oversized count is reported; nothing is written to out.
  if (in == "big") {
    *out_n = 70000;
    return 0;
  }
  if (in == "huge") {
    memset(out, 'h', QM_IPC_MAX_PAYLOAD);
    *out_n = QM_IPC_MAX_PAYLOAD;
    return 0;
  }
  std::string reply = std::to_string(self->calls) + ":" + in;
  memcpy(out, reply.data(), reply.size());
  *out_n = reply.size();
  // A failing request still returns its text, so a test can see status and payload together.
  return in == "fail" ? 77 : 0;
}

void Handler::snapshot(void* ctx, uint8_t* out, uint64_t* out_n) {
  auto* self = static_cast<Handler*>(ctx);
  std::string snap = "snap" + std::to_string(++self->snapshots);
  memcpy(out, snap.data(), snap.size());
  *out_n = snap.size();
}

void IpcRig::SetUp() {
  saved_clock = qm_ipc_now_ms;
  VirtualClock::now = 1000000;
  VirtualClock::step = 0;
  qm_ipc_now_ms = VirtualClock::read;
}

void IpcRig::TearDown() {
  for (int fd : fds) close(fd);
  // Null here when a test has closed the server itself, as those tests reset the pointer.
  qm_ipc_server_close(server);
  qm_ipc_now_ms = saved_clock;
}

qm_ipc_config IpcRig::defaults() {
  qm_ipc_config c;
  qm_ipc_defaults(&c);
  c.handler = Handler::handle;
  c.snapshot = Handler::snapshot;
  c.ctx = &handler;
  return c;
}

qm_ipc_error IpcRig::open(qm_ipc_config config) {
  return qm_ipc_server_open(dir.path().c_str(), "ctl", &config, &server);
}

int IpcRig::connect_client() {
  int fd = -1;
  if (qm_ipc_client_connect(dir.path().c_str(), "ctl", &fd) != QM_IPC_OK) return -1;
  fds.push_back(fd);
  // One pass is enough for the server to accept, or to turn away, the new connection.
  pump(1);
  return fd;
}

void IpcRig::pump(int passes) {
  for (int i = 0; i < passes; ++i) ASSERT_EQ(qm_ipc_server_poll(server, 0), QM_IPC_OK);
}

qm_ipc_stats IpcRig::stats() {
  qm_ipc_stats s{};
  qm_ipc_server_stats(server, &s);
  return s;
}

void expect_stats(const qm_ipc_stats& got, const qm_ipc_stats& want) {
  const char* names[] = {"accepted",  "rejected_peer", "rejected_full",   "protocol_errors",
                         "frame_timeouts", "replayed", "expired",         "queue_overflows",
                         "resyncs",   "publish_overflows", "handled"};
  // The counters are walked as eleven consecutive uint64_t starting at accepted, so names must
  // keep the order of the struct's fields.
  const uint64_t* g = &got.accepted;
  const uint64_t* w = &want.accepted;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(g[i], w[i]) << names[i];
}

}  // namespace ipctest
