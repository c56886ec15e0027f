/*
 * Runs both ends of the handshake as one state machine over a single context. Each received byte
 * goes through feed, which decrypts it where the step requires, then collects, scans or drops it;
 * when a field is complete, an on_ function checks it and picks the next step through expect,
 * start_sync or finish. Replies are queued in `out` through reserve, and the caller drains them.
 * Both RC4 states must advance byte for byte with the peer's, so the order of discards,
 * encryptions and decryptions is part of the protocol.
 */
#include "torrent/mse/mse.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <span>

#include "platform/raii.h"

struct qm_mse_ctx {
  uint8_t role;  // 1 initiator, 0 responder
  int32_t step;
  uint32_t provide;
  uint32_t accept;
  uint32_t selected;
  unsigned char private_key[20];
  unsigned char public_key[96];
  // S, the Diffie-Hellman result. Needed until the stream keys and proofs are derived; finish
  // wipes it together with the private key.
  unsigned char shared_secret[96];
  qm_rc4_state rc4_out;
  qm_rc4_state rc4_in;
  // Holds the field being received. The longest is the 96-byte public key; the others take 20, 14,
  // 6 or 2 bytes.
  unsigned char collect[96];
  uint64_t need;
  uint64_t have;
  unsigned char window[20];
  uint64_t scanned;
  // What scan looks for: 8 bytes of encrypted VC for the initiator, a 20-byte hash for the
  // responder.
  unsigned char pattern[20];
  uint16_t pad_len;
  uint32_t skey_index;
  uint16_t ia_len;
  // The initiator's own payload until it is sent, or the payload the responder received.
  unsigned char ia[4096];
  unsigned char out[5272];
  // Bytes from out_pos up to out_len are queued and not yet sent.
  uint64_t out_len;
  uint64_t out_pos;
  uint64_t hash_count;
  unsigned char* hashes;  // hash_count entries of 20 bytes
};

namespace {

// The order matters: feed decrypts by ranges of steps, and every value below `done` means the
// handshake is still running.
enum : int32_t {
  a_yb = 0,      // initiator: peer public key
  a_sync = 1,    // initiator: encrypted VC after PadB
  a_select = 2,  // initiator: crypto_select, len(PadD)
  a_padd = 3,    // initiator: PadD
  b_ya = 4,      // responder: peer public key
  b_sync = 5,    // responder: HASH('req1', S) after PadA
  b_proof = 6,   // responder: which torrent
  b_fields = 7,  // responder: VC, crypto_provide, len(PadC)
  b_padc = 8,    // responder: PadC
  b_ialen = 9,   // responder: len(IA)
  b_ia = 10,     // responder: IA
  done = 11,
  failed = 12,
};

constexpr size_t key_len = 96;
constexpr size_t priv_len = 20;
constexpr size_t hash_len = 20;
constexpr size_t max_pad = 512;
constexpr size_t vc_len = 8;
constexpr size_t discard_len = 1024;
constexpr uint32_t none = UINT32_MAX;

// The longest output is an initiator's with nothing drained: 608 bytes of key and PadA, then an
// answer of up to 4,664, which makes 5,272.
static_assert(sizeof(qm_mse_ctx::out) ==
              key_len + max_pad + hash_len + hash_len + 14 + max_pad + 2 + QM_MSE_MAX_PAYLOAD);

// Shared by all contexts in the process; null selects RAND_bytes. Relaxed order covers just the
// pointer, so a replacement source must synchronise its own state.
std::atomic<qm_mse_random_fn> random_source{nullptr};

bool rnd(unsigned char* buf, size_t len) {
  if (len == 0) return true;
  if (qm_mse_random_fn fn = random_source.load(std::memory_order_relaxed)) return fn(buf, len) == 1;
  return len <= INT_MAX && RAND_bytes(buf, static_cast<int>(len)) == 1;
}

// Padding length 0..512; a failed draw simply means no padding.
size_t pad_length() {
  unsigned char b[2];
  if (!rnd(b, sizeof b)) return 0;
  // The modulus is 513 so that 512 itself can occur: bytes 02 00 give 512, and 02 01 give 0.
  return static_cast<size_t>((b[0] << 8) | b[1]) % (max_pad + 1);
}

using bytes = std::span<const unsigned char>;

// The array has five elements because of the literal's NUL; only the four letters are hashed.
bytes tag(const char (&name)[5]) { return {reinterpret_cast<const unsigned char*>(name), 4}; }

// Hashes the parts back to back, without separators or lengths, as if they were one buffer.
bool sha1(unsigned char out[hash_len], std::initializer_list<bytes> parts) {
  qm::evp_md_ctx_ptr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) return false;
  for (bytes p : parts)
    if (EVP_DigestUpdate(md.get(), p.data(), p.size()) != 1) return false;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(md.get(), out, &n) == 1 && n == hash_len;
}

// The prime P of the stream encryption key exchange. It is not the 768-bit Oakley group
// (which ends in ...FFFFFFFFFFFFFFFF): other clients use exactly this value.
BIGNUM* mse_prime() {
  BIGNUM* p = nullptr;
  if (!BN_hex2bn(&p,
                 "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
                 "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
                 "F44C42E9A63A36210000000000090563"))
    return nullptr;
  return p;
}

// base^priv mod P. The result always takes the full 96 bytes, left-padded with zeros: about
// one value in 256 has a zero top byte and must still encode (and hash) at full width.
bool dh_power(const unsigned char* base, const unsigned char* priv, unsigned char out[key_len]) {
  qm::bn_ctx_ptr bctx(BN_CTX_secure_new());
  qm::bn_ptr p(mse_prime());
  qm::bn_ptr x(BN_secure_new());
  qm::bn_ptr b(BN_new());
  qm::bn_ptr r(BN_secure_new());
  if (!bctx || !p || !x || !b || !r) return false;
  if (!BN_bin2bn(priv, priv_len, x.get())) return false;
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // A null base stands for the generator 2, which is how keygen gets the public key; otherwise the
  // base is the peer's key.
  if (base ? !BN_bin2bn(base, key_len, b.get()) : BN_set_word(b.get(), 2) != 1) return false;
  // The constant-time routine keeps the secret exponent from showing in the running time.
  if (BN_mod_exp_mont_consttime(r.get(), b.get(), x.get(), p.get(), bctx.get(), nullptr) != 1)
    return false;
  return BN_bn2binpad(r.get(), out, key_len) == static_cast<int>(key_len);
}

// 1 < Y < P - 1: rejects the keys that would force a known shared secret.
bool peer_key_ok(const unsigned char* y) {
  qm::bn_ptr v(BN_bin2bn(y, key_len, nullptr));
  qm::bn_ptr limit(mse_prime());
  if (!v || !limit || BN_sub_word(limit.get(), 1) != 1) return false;
  // Y = 1 would give S = 1, and Y = P - 1 would give 1 or P - 1, whatever our private key is.
  return BN_cmp(v.get(), BN_value_one()) > 0 && BN_cmp(v.get(), limit.get()) < 0;
}

// RC4 cannot seek, so keystream is skipped by encrypting zeros: 1,024 bytes take four rounds.
// `junk` then holds raw keystream, hence the wipe.
void discard(qm_rc4_state* st, size_t n) {
  unsigned char junk[256];
  while (n) {
    size_t k = std::min(n, sizeof junk);
    memset(junk, 0, k);
    qm_rc4_apply(st, junk, k);
    n -= k;
  }
  OPENSSL_cleanse(junk, sizeof junk);
}

// The key is SHA-1 over name, S and info hash, so both ends reach the same stream only if they
// mean the same torrent. "keyA" covers initiator to responder, "keyB" the way back.
bool stream_key(qm_rc4_state* st, const char (&name)[5], const unsigned char* s,
                const unsigned char* skey) {
  unsigned char key[hash_len];
  bool ok = sha1(key, {tag(name), {s, key_len}, {skey, hash_len}});
  if (ok) {
    qm_rc4_init(st, key, sizeof key);
    discard(st, discard_len);
  }
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

void put16(unsigned char* p, size_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, uint32_t v) {
  for (int n = 0; n < 4; ++n) p[n] = static_cast<unsigned char>(v >> (24 - 8 * n));
}
uint32_t get16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t get32(const unsigned char* p) { return (get16(p) << 16) | get16(p + 2); }

// Room for `n` more output bytes behind those not yet handed out; NULL when they do not fit.
unsigned char* reserve(qm_mse_ctx* c, size_t n) {
  // Space is reclaimed only once everything queued has been sent; until then new bytes go behind
  // the old ones. The reserved bytes count as output at once, so a caller that cannot fill them
  // must fail the handshake.
  if (c->out_pos == c->out_len) c->out_pos = c->out_len = 0;
  if (n > sizeof c->out - c->out_len) return nullptr;
  unsigned char* p = c->out + c->out_len;
  c->out_len += n;
  return p;
}

bool append(qm_mse_ctx* c, const unsigned char* data, size_t n) {
  unsigned char* p = reserve(c, n);
  if (!p) return false;
  memcpy(p, data, n);
  return true;
}

bool append_pad(qm_mse_ctx* c) {
  size_t n = pad_length();
  unsigned char* p = reserve(c, n);
  return p && rnd(p, n);
}

// Ends the handshake as done or failed. The RC4 states and `ia` are kept because the caller
// fetches them afterwards.
void finish(qm_mse_ctx* c, int32_t step) {
  c->step = step;
  OPENSSL_cleanse(c->shared_secret, sizeof c->shared_secret);
  OPENSSL_cleanse(c->private_key, sizeof c->private_key);
}

// `need` must not be 0 for a collected or skipped field, because feed counts a byte before
// comparing. Callers therefore go straight to the following step when a pad or payload is empty.
void expect(qm_mse_ctx* c, int32_t step, uint64_t need) {
  c->step = step;
  c->need = need;
  c->have = 0;
}

void start_sync(qm_mse_ctx* c, int32_t step) {
  expect(c, step, 0);
  c->scanned = 0;
  memset(c->window, 0, sizeof c->window);
}

// Initiator, once S is known: the proof, then VC, crypto_provide, PadC and IA under keyA.
bool initiator_answer(qm_mse_ctx* c) {
  const unsigned char* skey = c->hashes;
  if (!stream_key(&c->rc4_out, "keyA", c->shared_secret, skey) ||
      !stream_key(&c->rc4_in, "keyB", c->shared_secret, skey))
    return false;
  size_t pad = pad_length();
  // With no padding and no payload this is 40 + 8 + 4 + 2 + 2 = 56 bytes.
  size_t total = 2 * hash_len + vc_len + 4 + 2 + pad + 2 + c->ia_len;
  unsigned char* p = reserve(c, total);
  if (!p) return false;
  unsigned char req3[hash_len];
  bool ok = sha1(p, {tag("req1"), {c->shared_secret, key_len}}) &&
            sha1(p + hash_len, {tag("req2"), {skey, hash_len}}) &&
            sha1(req3, {tag("req3"), {c->shared_secret, key_len}});
  // The responder computes the req3 hash from S as well, so it can test its own torrents against
  // this value without the info hash being sent.
  for (size_t n = 0; n < hash_len; ++n) p[hash_len + n] ^= req3[n];
  OPENSSL_cleanse(req3, sizeof req3);
  if (!ok) return false;
  unsigned char* e = p + 2 * hash_len;
  memset(e, 0, vc_len);
  put32(e + vc_len, c->provide);
  put16(e + vc_len + 4, pad);
  if (!rnd(e + vc_len + 6, pad)) return false;
  put16(e + vc_len + 6 + pad, c->ia_len);
  memcpy(e + vc_len + 8 + pad, c->ia, c->ia_len);
  // The two leading hashes stay unencrypted: the responder needs them to find the torrent, and
  // without it cannot derive keyA.
  qm_rc4_apply(&c->rc4_out, e, total - 2 * hash_len);

  // The responder's reply starts with VC under keyB: that is what to look for after PadB.
  qm_rc4_state copy = c->rc4_in;
  // VC is eight zero bytes, so its encrypted form is the bare keystream. It is taken from a copy
  // so that rc4_in stays in front of VC until feed has found the match.
  memset(c->pattern, 0, sizeof c->pattern);
  qm_rc4_apply(&copy, c->pattern, vc_len);
  OPENSSL_cleanse(&copy, sizeof copy);
  return true;
}

// Responder, once the initiator's fields are in: VC, crypto_select and PadD under keyB.
bool responder_answer(qm_mse_ctx* c) {
  size_t pad = pad_length();
  size_t total = vc_len + 4 + 2 + pad;
  unsigned char* p = reserve(c, total);
  if (!p) return false;
  memset(p, 0, vc_len);
  put32(p + vc_len, c->selected);
  put16(p + vc_len + 4, pad);
  if (!rnd(p + vc_len + 6, pad)) return false;
  // Padding is encrypted too, which leaves rc4_out exactly at the first byte after the handshake.
  qm_rc4_apply(&c->rc4_out, p, total);
  return true;
}

bool on_peer_key(qm_mse_ctx* c) {
  if (!peer_key_ok(c->collect) || !dh_power(c->collect, c->private_key, c->shared_secret))
    return false;
  // The initiator sent its key at creation and can now send its proof. The responder sends its key
  // and PadB only here, after the peer's key has been accepted.
  if (c->role) {
    if (!initiator_answer(c)) return false;
    start_sync(c, a_sync);
    return true;
  }
  if (!append(c, c->public_key, key_len) || !append_pad(c)) return false;
  if (!sha1(c->pattern, {tag("req1"), {c->shared_secret, key_len}})) return false;
  start_sync(c, b_sync);
  return true;
}

// Responder: which of our torrents does HASH('req2', SKEY) xor HASH('req3', S) name?
bool on_proof(qm_mse_ctx* c) {
  unsigned char req3[hash_len], x[hash_len];
  if (!sha1(req3, {tag("req3"), {c->shared_secret, key_len}})) return false;
  uint32_t found = none;
  bool ok = true;
  // Hashes every entry even after a match; with duplicate hashes the lowest index wins.
  for (uint64_t i = 0; i < c->hash_count && ok; ++i) {
    ok = sha1(x, {tag("req2"), {c->hashes + i * hash_len, hash_len}});
    for (size_t n = 0; n < hash_len; ++n) x[n] ^= req3[n];
    if (ok && found == none && CRYPTO_memcmp(x, c->collect, hash_len) == 0)
      found = static_cast<uint32_t>(i);
  }
  OPENSSL_cleanse(req3, sizeof req3);
  if (!ok || found == none) return false;
  c->skey_index = found;
  const unsigned char* skey = c->hashes + uint64_t{found} * hash_len;
  // The mirror image of initiator_answer: we send under keyB and receive under keyA.
  return stream_key(&c->rc4_out, "keyB", c->shared_secret, skey) &&
         stream_key(&c->rc4_in, "keyA", c->shared_secret, skey);
}

bool on_provide(qm_mse_ctx* c) {
  static const unsigned char zero_vc[vc_len] = {};
  // VC decrypts to zeros only if both sides derived the same key and are at the same keystream
  // position.
  if (memcmp(c->collect, zero_vc, vc_len) != 0) return false;
  c->provide = get32(c->collect + vc_len);
  uint32_t both = c->provide & c->accept;
  // RC4 wins when both sides allow both methods: provide 3 with accept 3 selects 2, and with
  // accept 1 selects 1. Provide 1 with accept 2 leaves 0, which fails below.
  c->selected = (both & QM_MSE_RC4) ? QM_MSE_RC4 : (both & QM_MSE_PLAINTEXT) ? QM_MSE_PLAINTEXT : 0;
  uint32_t pad = get16(c->collect + vc_len + 4);
  if (!c->selected || pad > max_pad) return false;
  c->pad_len = static_cast<uint16_t>(pad);
  if (pad)
    expect(c, b_padc, pad);
  else
    expect(c, b_ialen, 2);
  return true;
}

bool on_select(qm_mse_ctx* c) {
  uint32_t sel = get32(c->collect);
  uint32_t pad = get16(c->collect + 4);
  // The reply must name exactly one method, and one we offered; a value of 3 is refused.
  if ((sel != QM_MSE_PLAINTEXT && sel != QM_MSE_RC4) || !(sel & c->provide) || pad > max_pad)
    return false;
  c->selected = sel;
  c->pad_len = static_cast<uint16_t>(pad);
  if (pad)
    expect(c, a_padd, pad);
  else
    finish(c, done);
  return true;
}

bool on_ia_len(qm_mse_ctx* c) {
  uint32_t n = get16(c->collect);
  if (n > QM_MSE_MAX_PAYLOAD) return false;
  c->ia_len = static_cast<uint16_t>(n);
  if (n) {
    expect(c, b_ia, n);
    return true;
  }
  // Without a payload there is no b_ia step, so the answer is queued here.
  if (!responder_answer(c)) return false;
  finish(c, done);
  return true;
}

// Shifts one byte into the window; true when the window now holds the pattern.
bool scan(qm_mse_ctx* c, unsigned char b, size_t width) {
  memmove(c->window, c->window + 1, width - 1);
  c->window[width - 1] = b;
  ++c->scanned;
  // The count check keeps the zeros that start_sync put in the window from being taken for
  // received bytes.
  return c->scanned >= width && memcmp(c->window, c->pattern, width) == 0;
}

// One received byte; false fails the handshake.
bool feed(qm_mse_ctx* c, unsigned char b) {
  // a_sync is left out because it compares ciphertext, and the steps up to b_proof arrive
  // unencrypted. The step is read before the byte is handled, so decryption starts with the byte
  // after the proof.
  if (c->step >= a_select && c->step <= a_padd) qm_rc4_apply(&c->rc4_in, &b, 1);
  if (c->step >= b_fields && c->step <= b_ia) qm_rc4_apply(&c->rc4_in, &b, 1);
  switch (c->step) {
    case a_yb:
    case b_ya:
    case b_proof:
    case a_select:
    case b_fields:
    case b_ialen:
      c->collect[c->have++] = b;
      if (c->have < c->need) return true;
      switch (c->step) {
        case a_yb:
        case b_ya: return on_peer_key(c);
        case b_proof:
          if (!on_proof(c)) return false;
          expect(c, b_fields, vc_len + 4 + 2);
          return true;
        case a_select: return on_select(c);
        case b_fields: return on_provide(c);
        default: return on_ia_len(c);
      }
    case a_sync:
      if (scan(c, b, vc_len)) {
        discard(&c->rc4_in, vc_len);  // the VC we just matched
        expect(c, a_select, 4 + 2);
        return true;
      }
      // The pad is at most 512 bytes, so the 8-byte pattern must end by byte 520; for the
      // responder's 20-byte hash below, the limit is 532.
      return c->scanned < max_pad + vc_len;
    case b_sync:
      if (scan(c, b, hash_len)) {
        expect(c, b_proof, hash_len);
        return true;
      }
      return c->scanned < max_pad + hash_len;
    case a_padd:
      // Pad bytes are dropped, but decrypting them above was still needed to move the keystream
      // past them.
      if (++c->have == c->need) finish(c, done);
      return true;
    case b_padc:
      if (++c->have == c->need) expect(c, b_ialen, 2);
      return true;
    case b_ia:
      c->ia[c->have++] = b;
      if (c->have < c->need) return true;
      if (!responder_answer(c)) return false;
      finish(c, done);
      return true;
    default: return false;
  }
}

qm_mse_ctx* create(uint8_t role) {
  auto* c = static_cast<qm_mse_ctx*>(OPENSSL_zalloc(sizeof(qm_mse_ctx)));
  if (!c) return nullptr;
  c->role = role;
  c->skey_index = none;
  return c;
}

bool keygen(qm_mse_ctx* c) {
  return rnd(c->private_key, priv_len) && dh_power(nullptr, c->private_key, c->public_key);
}

}  // namespace

qm_mse_ctx* qm_mse_initiator(const unsigned char* skey, uint32_t crypto_provide,
                             const unsigned char* payload, size_t payload_len) {
  if (!skey || crypto_provide == 0 || crypto_provide > 3 || payload_len > QM_MSE_MAX_PAYLOAD ||
      (!payload && payload_len))
    return nullptr;
  qm_mse_ctx* c = create(1);
  if (!c) return nullptr;
  c->provide = crypto_provide;
  c->skey_index = 0;
  c->ia_len = static_cast<uint16_t>(payload_len);
  if (payload_len) memcpy(c->ia, payload, payload_len);
  c->hashes = static_cast<unsigned char*>(OPENSSL_malloc(hash_len));
  // hash_count stays 0 if the allocation failed, so qm_mse_free can release the half-built
  // context.
  if (c->hashes) {
    c->hash_count = 1;
    memcpy(c->hashes, skey, hash_len);
  }
  expect(c, a_yb, key_len);
  if (!c->hashes || !keygen(c) || !append(c, c->public_key, key_len) || !append_pad(c)) {
    qm_mse_free(c);
    return nullptr;
  }
  return c;
}

qm_mse_ctx* qm_mse_responder(const unsigned char* hashes, size_t count, uint32_t accept) {
  // The division keeps count * 20 from overflowing. The 32-bit bound makes every index fit
  // skey_index and stay below `none`.
  if (accept == 0 || accept > 3 || !hashes || count == 0 || count > SIZE_MAX / hash_len ||
      count > UINT32_MAX)
    return nullptr;
  qm_mse_ctx* c = create(0);
  if (!c) return nullptr;
  c->accept = accept;
  c->hashes = static_cast<unsigned char*>(OPENSSL_malloc(count * hash_len));
  if (c->hashes) {
    c->hash_count = count;
    memcpy(c->hashes, hashes, count * hash_len);
  }
  expect(c, b_ya, key_len);
  if (!c->hashes || !keygen(c)) {
    qm_mse_free(c);
    return nullptr;
  }
  return c;
}

int qm_mse_input(qm_mse_ctx* ctx, const unsigned char* bytes, size_t len, size_t* consumed) {
  if (consumed) *consumed = 0;
  if (!ctx) return QM_MSE_FAILED;
  if (ctx->step < done && !bytes && len) finish(ctx, failed);
  size_t n = 0;
  // Stops at the byte that ends the handshake, leaving later stream bytes to the caller. A byte
  // that causes failure still counts as consumed.
  while (n < len && ctx->step < done) {
    if (!feed(ctx, bytes[n])) finish(ctx, failed);
    ++n;
  }
  if (consumed) *consumed = n;
  if (ctx->step == done) return QM_MSE_FINISHED;
  return ctx->step == failed ? QM_MSE_FAILED : QM_MSE_MORE;
}

size_t qm_mse_output(qm_mse_ctx* ctx, const unsigned char** out) {
  if (!ctx) {
    if (out) *out = nullptr;
    return 0;
  }
  // Points into the context itself, so it must not be used after qm_mse_free.
  if (out) *out = ctx->out + ctx->out_pos;
  return ctx->out_len - ctx->out_pos;
}

void qm_mse_output_done(qm_mse_ctx* ctx, size_t count) {
  if (!ctx) return;
  // A count larger than what is queued is cut down, so out_pos cannot pass out_len.
  ctx->out_pos += std::min<uint64_t>(count, ctx->out_len - ctx->out_pos);
  if (ctx->out_pos == ctx->out_len) ctx->out_pos = ctx->out_len = 0;
}

uint32_t qm_mse_selected(const qm_mse_ctx* ctx) {
  return ctx && ctx->step == done ? ctx->selected : 0;
}

void qm_mse_ciphers(const qm_mse_ctx* ctx, qm_rc4_state* send, qm_rc4_state* recv) {
  if (!ctx) return;
  // These are copies: using them does not move the context's own states.
  if (send) *send = ctx->rc4_out;
  if (recv) *recv = ctx->rc4_in;
}

size_t qm_mse_initial_payload(const qm_mse_ctx* ctx, const unsigned char** out) {
  bool have = ctx && ctx->role == 0 && ctx->step == done && ctx->ia_len;
  if (out) *out = have ? ctx->ia : nullptr;
  return have ? ctx->ia_len : 0;
}

uint32_t qm_mse_skey_index(const qm_mse_ctx* ctx) { return ctx ? ctx->skey_index : none; }

void qm_mse_free(qm_mse_ctx* ctx) {
  if (!ctx) return;
  OPENSSL_clear_free(ctx->hashes, ctx->hash_count * hash_len);
  OPENSSL_clear_free(ctx, sizeof *ctx);
}

qm_mse_random_fn qm_mse_set_random(qm_mse_random_fn fn) {
  return random_source.exchange(fn);
}
