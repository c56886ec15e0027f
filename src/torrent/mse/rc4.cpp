/*
 * Builds the permutation from the key and XORs data with the keystream; the indices are stored
 * back after each call, so several short calls give the same bytes as one long one.
 */
#include "torrent/mse/rc4.h"

#include <utility>

void qm_rc4_init(qm_rc4_state* state, const unsigned char* key, size_t key_len) {
  if (!state) return;
  for (int n = 0; n < 256; ++n) state->s[n] = static_cast<unsigned char>(n);
  state->i = 0;
  state->j = 0;
  if (!key || key_len == 0) return;
  uint8_t j = 0;
  for (size_t n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + state->s[n] + key[n % key_len]);
    std::swap(state->s[n], state->s[j]);
  }
}

void qm_rc4_apply(qm_rc4_state* state, unsigned char* buf, size_t len) {
  if (!state || (!buf && len)) return;
  uint8_t i = state->i, j = state->j;
  unsigned char* s = state->s;
  for (size_t n = 0; n < len; ++n) {
    // The casts wrap the indices at 256, so 255 is followed by 0.
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    buf[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  state->i = i;
  state->j = j;
}
