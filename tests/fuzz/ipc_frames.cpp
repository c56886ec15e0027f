// The server's frame reader: arbitrary byte streams, cut where the fuzzer says, ingested by
// a client record with an echoing handler; and the header decoder on its own.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/ipc_internal.h"

namespace {

uint64_t g_now = 0;
uint64_t fake_now() { return g_now += 3; }

uint32_t echo(void*, const uint8_t* p, uint64_t n, uint8_t* out, uint64_t* out_n) {
  if (n) memcpy(out, p, n);
  *out_n = n;
  return n % 3 == 0 ? 0 : 5;
}

void snapshot(void*, uint8_t* out, uint64_t* out_n) {
  memcpy(out, "snap", 4);
  *out_n = 4;
}

// Every queued node is whole frames with valid headers (nothing has been written yet).
void check_queue(const qm_ipc_server* s, qm_ipc_client* c) {
  uint64_t total = 0;
  for (qm_ipc_node* n = c->head; n; n = n->next) {
    total += n->length - n->sent;
    qm_ipc_header h{};
    if (n->length < QM_IPC_HEADER_BYTES || !qm_ipc_decode_header(n->bytes(), &h) ||
        n->length != QM_IPC_HEADER_BYTES + h.length || h.type == QM_IPC_REQUEST)
      __builtin_trap();
  }
  if (total != c->queued_bytes || total > s->config.max_queue_bytes) __builtin_trap();
  if (c->input_length > sizeof c->input) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= QM_IPC_HEADER_BYTES) {
    qm_ipc_header h{};
    if (qm_ipc_decode_header(data, &h)) {
      uint8_t again[QM_IPC_HEADER_BYTES];
      qm_ipc_encode_header(again, &h);
      if (memcmp(again, data, QM_IPC_HEADER_BYTES) != 0) __builtin_trap();
    }
  }
  qm_ipc_now_ms = fake_now;
  qm_ipc_config config;
  qm_ipc_defaults(&config);
  config.max_queue_bytes = QM_IPC_RESYNC_ROOM + 64;
  config.handler = echo;
  config.snapshot = snapshot;
  qm_ipc_server* s = qm_ipc__server_alloc(&config);
  qm_ipc_client* c = qm_ipc__client_new(-1);
  if (!s || !c) __builtin_trap();
  size_t pos = 0;
  while (pos < size) {
    // One byte chooses the cut: up to 255 bytes, or (high values) a large chunk.
    size_t cut = data[pos++];
    if (cut > 240) cut = (cut - 240) * 4096;
    if (cut > size - pos) cut = size - pos;
    if (cut > qm_ipc__ingest_room(c)) cut = qm_ipc__ingest_room(c);
    bool ok = qm_ipc__ingest(s, c, data + pos, cut, g_now);
    pos += cut;
    check_queue(s, c);
    if (qm_ipc__frame_expired(s, c, g_now + config.frame_timeout_ms + 1) != (c->input_length > 0))
      __builtin_trap();
    qm_ipc__resync(s, c);
    // Write everything out, as a reader that keeps up would take it.
    qm_ipc__sent(c, c->queued_bytes);
    if (c->head || c->queued_bytes) __builtin_trap();
    if (!ok || c->closing) {
      qm_ipc__client_free(c);
      c = qm_ipc__client_new(-1);
      if (!c) __builtin_trap();
    }
  }
  qm_ipc__client_free(c);
  qm_ipc__server_free(s);
  return 0;
}
