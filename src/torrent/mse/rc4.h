// The RC4 keystream that carries an encrypted peer connection once its handshake is done.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct qm_rc4_state {
  unsigned char s[256];  // the permutation
  uint8_t i;
  uint8_t j;
};
static_assert(sizeof(qm_rc4_state) == 258);

// Standard key schedule; i = j = 0 and no keystream is dropped. An empty key leaves the
// identity permutation.
void qm_rc4_init(qm_rc4_state* state, const unsigned char* key, size_t key_len);
// XORs `buf` in place with the next `len` keystream bytes.
void qm_rc4_apply(qm_rc4_state* state, unsigned char* buf, size_t len);
