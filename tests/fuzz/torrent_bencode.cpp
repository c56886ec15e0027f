#include <cstddef>
#include <cstdint>
#include <cstring>

#include "torrent/formats/bencode.h"

// Feeds the text twice, whole and in pieces split by its first byte, and requires the same
// status and tape; then walks every dictionary lookup on the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm_benc_limits lim;
  qm_benc_defaults(&lim);
  lim.max_input = 65536;
  lim.max_string = 65536;
  lim.max_tokens = 32768;
  qm_benc a, b;
  if (qm_benc_init(&a, lim) != 0 || qm_benc_init(&b, lim) != 0) __builtin_trap();
  int ra = qm_benc_feed(&a, data, size, true);
  size_t step = size ? data[0] % 7 + 1 : 1;
  int rb = 0;
  for (size_t off = 0; off < size && rb == 0; off += step)
    rb = qm_benc_feed(&b, data + off, size - off < step ? size - off : step, false);
  if (rb == 0) rb = qm_benc_feed(&b, nullptr, 0, true);
  if (ra != rb) __builtin_trap();
  if (ra == 1) {
    if (a.token_count != b.token_count ||
        memcmp(a.tokens, b.tokens, a.token_count * sizeof(qm_benc_token)) != 0)
      __builtin_trap();
    for (uint32_t i = 0; i < a.token_count; ++i) {
      const qm_benc_token* t = qm_benc_get(&a, i);
      if (t->end > size || t->start >= t->end) __builtin_trap();
      if (t->type == QM_BENC_DICT) qm_benc_dict_find(&a, i, "info");
    }
  }
  qm_benc_destroy(&a);
  qm_benc_destroy(&b);
  return 0;
}
