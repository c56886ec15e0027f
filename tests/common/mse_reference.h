// An independent model of the encrypted peer handshake's arithmetic, written straight from
// the protocol (plain BN_mod_exp, the prime from its published digits), so tests and fuzz
// targets can play either side against our state machine and check every byte it sends.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "torrent/mse/rc4.h"

namespace qmtest::mse {

using Bytes = std::vector<unsigned char>;

// The key exchange prime as BitTorrent clients use it (not the Oakley group's 768-bit prime,
// which ends in ...FFFFFFFFFFFFFFFF).
inline const char* prime_hex() {
  return "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
         "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
         "4FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn prime() {
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, prime_hex());
  return Bn(p);
}

inline Bytes to96(const BIGNUM* v) {
  Bytes out(96);
  BN_bn2binpad(v, out.data(), 96);
  return out;
}

// P + delta as 96 bytes (delta may be negative); used for out-of-range keys.
inline Bytes prime_plus(long delta) {
  Bn p = prime();
  if (delta >= 0)
    BN_add_word(p.get(), static_cast<BN_ULONG>(delta));
  else
    BN_sub_word(p.get(), static_cast<BN_ULONG>(-delta));
  return to96(p.get());
}

// base^exponent mod P; an empty base means the generator 2.
inline Bytes power(const Bytes& base, const Bytes& exponent) {
  Bn p = prime(), b(BN_new()), x(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr)),
     r(BN_new());
  if (base.empty())
    BN_set_word(b.get(), 2);
  else
    BN_bin2bn(base.data(), static_cast<int>(base.size()), b.get());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r.get(), b.get(), x.get(), p.get(), ctx);
  BN_CTX_free(ctx);
  return to96(r.get());
}

inline Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

inline Bytes sha1(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  for (const Bytes& p : parts) EVP_DigestUpdate(md, p.data(), p.size());
  Bytes out(20);
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

inline Bytes xored(Bytes a, const Bytes& b) {
  for (size_t n = 0; n < a.size() && n < b.size(); ++n) a[n] ^= b[n];
  return a;
}

// RC4 keyed with SHA-1(name, S, SKEY), first 1024 keystream bytes dropped.
inline qm_rc4_state stream(const char* name, const Bytes& s, const Bytes& skey) {
  Bytes key = sha1({text(name), s, skey});
  qm_rc4_state st;
  qm_rc4_init(&st, key.data(), key.size());
  Bytes junk(1024);
  qm_rc4_apply(&st, junk.data(), junk.size());
  return st;
}

inline Bytes crypt(qm_rc4_state& st, Bytes data) {
  qm_rc4_apply(&st, data.data(), data.size());
  return data;
}

inline bool same(const qm_rc4_state& a, const qm_rc4_state& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// A deterministic 20-byte private key for the model peer.
inline Bytes private_key(uint64_t seed) {
  Bytes s = text("model peer ");
  for (int n = 0; n < 8; ++n) s.push_back(static_cast<unsigned char>(seed >> (8 * n)));
  return sha1({s});
}

inline void be(Bytes& out, uint64_t v, int width) {
  for (int n = width - 1; n >= 0; --n) out.push_back(static_cast<unsigned char>(v >> (8 * n)));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace qmtest::mse
