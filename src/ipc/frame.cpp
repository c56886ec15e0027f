// Wire header, defaults and the library clock.
#include <string.h>
#include <time.h>

#include "ipc/ipc_internal.h"

namespace {

// Turns frame headers into wire bytes and back through one fixed layout that encoder and decoder
// must share, and supplies the config defaults, name check and replaceable clock.
const uint8_t kMagic[4] = {'Q', 'M', 'I', '1'};

uint64_t mono_ms() {
  timespec ts{};
  // A failed read yields 0; otherwise 1 s plus 500,000,000 ns gives 1,500.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Fills from the last byte backwards, so 258 in two bytes becomes 01 02; higher bits that do not
// fit are dropped.
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// With n above 8 the leading bytes would be shifted out.
uint64_t get_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t (*qm_ipc_now_ms)(void) = mono_ms;

#ifdef QM_IPC_TEST_HOOKS
int64_t qm_ipc_test_peer_uid = -1;
#endif

void qm_ipc_encode_header(uint8_t out[QM_IPC_HEADER_BYTES], const qm_ipc_header* h) {
  memcpy(out, kMagic, 4);
  put_be(out + 4, h->version, 2);
  put_be(out + 6, h->type, 2);
  put_be(out + 8, h->length, 4);
  put_be(out + 12, h->request_id, 8);
  put_be(out + 20, h->deadline_ms, 4);
  put_be(out + 24, h->status, 4);
}

bool qm_ipc_decode_header(const uint8_t in[QM_IPC_HEADER_BYTES], qm_ipc_header* h) {
  if (memcmp(in, kMagic, 4) != 0) return false;
  h->version = static_cast<uint16_t>(get_be(in + 4, 2));
  h->type = static_cast<uint16_t>(get_be(in + 6, 2));
  h->length = static_cast<uint32_t>(get_be(in + 8, 4));
  h->request_id = get_be(in + 12, 8);
  h->deadline_ms = static_cast<uint32_t>(get_be(in + 20, 4));
  h->status = static_cast<uint32_t>(get_be(in + 24, 4));
  // The length bound keeps a whole frame within the client's input buffer.
  return h->version == QM_IPC_VERSION && h->type >= QM_IPC_REQUEST && h->type <= QM_IPC_ERROR &&
         h->length <= QM_IPC_MAX_PAYLOAD;
}

void qm_ipc_defaults(qm_ipc_config* config) {
  if (!config) return;
  *config = qm_ipc_config{};
  // The handler stays null here, and opening a server fails until the caller sets it.
  config->max_clients = 16;
  config->max_queue_bytes = 262144;
  config->frame_timeout_ms = 5000;
}

bool qm_ipc__name_ok(const char* name) {
  if (!name || !*name) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // The name is resolved relative to the held folder, so a slash would lead out of it; names_ok
  // limits the length.
  return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr;
}
