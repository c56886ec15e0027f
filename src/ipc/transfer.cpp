// The client side of a frame exchange: one frame out, one frame in, each within a time-out.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipc_internal.h"

namespace {

// Milliseconds left before `end`, or -1 when none are.
int left_ms(uint64_t end) {
  // The result is either -1 or at least 1, so poll is not called with a wait that has already run
  // out.
  uint64_t now = qm_ipc_now_ms();
  if (now >= end) return -1;
  return qm_ipc__wait_bound(-1, end - now);
}

qm_ipc_error write_all(int fd, const uint8_t* p, uint64_t n, uint64_t end) {
  while (n) {
    // Sends before waiting, so end is checked only when the socket is full; a time-out of 0 still
    // succeeds if the bytes fit at once.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<uint64_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return QM_IPC_SYSTEM;
    for (;;) {
      int left = left_ms(end);
      if (left < 0) return QM_IPC_TIMED_OUT;
      pollfd pfd{fd, POLLOUT, 0};
      int r = poll(&pfd, 1, left);
      // Also taken on an error or hang-up, which the next send then reports.
      if (r > 0) break;
      if (r == 0) return QM_IPC_TIMED_OUT;
      if (errno != EINTR) return QM_IPC_SYSTEM;
    }
  }
  return QM_IPC_OK;
}

// Polls before each read, so the wait is bounded by end. With n 0 it returns OK without touching
// fd or p, which covers frames without a payload.
qm_ipc_error read_exact(int fd, uint8_t* p, uint64_t n, uint64_t end) {
  while (n) {
    int left = left_ms(end);
    if (left < 0) return QM_IPC_TIMED_OUT;
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, left);
    if (r == 0) return QM_IPC_TIMED_OUT;
    if (r < 0) {
      if (errno == EINTR) continue;
      return QM_IPC_TIMED_OUT;
    }
    ssize_t got = read(fd, p, n);
    if (got == 0) return QM_IPC_CLOSED;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A Unix socket whose peer closed while our bytes sat unread reports a reset.
      return errno == ECONNRESET ? QM_IPC_CLOSED : QM_IPC_SYSTEM;
    }
    p += got;
    n -= static_cast<uint64_t>(got);
  }
  return QM_IPC_OK;
}

}  // namespace

qm_ipc_error qm_ipc_send(int fd, uint16_t type, uint64_t request_id, uint32_t deadline_ms,
                         const void* payload, uint64_t length, int timeout_ms) {
  if (fd < 0 || length > QM_IPC_MAX_PAYLOAD || (!payload && length) || timeout_ms < 0)
    return QM_IPC_INVALID;
  // One end covers header and payload together. A failure after some bytes went out leaves a
  // partial frame, so the connection cannot carry another one.
  uint64_t end = qm_ipc_now_ms() + static_cast<uint64_t>(timeout_ms);
  uint8_t header[QM_IPC_HEADER_BYTES];
  qm_ipc_header h{QM_IPC_VERSION, type, static_cast<uint32_t>(length), request_id, deadline_ms, 0};
  qm_ipc_encode_header(header, &h);
  qm_ipc_error rc = write_all(fd, header, sizeof header, end);
  if (rc != QM_IPC_OK) return rc;
  return write_all(fd, static_cast<const uint8_t*>(payload), length, end);
}

qm_ipc_error qm_ipc_recv(int fd, int timeout_ms, qm_ipc_header* header, void* buffer,
                         uint64_t capacity) {
  if (!header || fd < 0 || timeout_ms < 0) return QM_IPC_INVALID;
  uint64_t end = qm_ipc_now_ms() + static_cast<uint64_t>(timeout_ms);
  uint8_t raw[QM_IPC_HEADER_BYTES];
  qm_ipc_error rc = read_exact(fd, raw, sizeof raw, end);
  if (rc != QM_IPC_OK) return rc;
  // An early return from here on leaves any payload unread in the socket, so a further qm_ipc_recv
  // would take its bytes for a header.
  if (!qm_ipc_decode_header(raw, header)) return QM_IPC_BAD_FRAME;
  if (header->length > capacity) return QM_IPC_BAD_FRAME;
  if (header->length && !buffer) return QM_IPC_INVALID;
  return read_exact(fd, static_cast<uint8_t*>(buffer), header->length, end);
}
