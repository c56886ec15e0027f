// Drives the encrypted handshake with a model peer: the input picks the role under test, the
// methods, the padding, how the bytes are split, and the peer's plaintext after the key
// exchange, which is encrypted here so the fields reach the parser instead of failing the
// synchronisation. Mode bit 0 feeds the input raw instead.
#include <cstddef>
#include <cstdint>

#include "../common/mse_reference.h"
#include "torrent/mse/mse.h"

namespace {

using namespace qmtest::mse;

uint64_t rng;

// Fixed per input so runs repeat; the keys then repeat too and their powers can be cached.
int fixed_random(unsigned char* buf, size_t len) {
  for (size_t n = 0; n < len; ++n) {
    uint64_t z = (rng += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    buf[n] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Feeds `in` in pieces of `chunk`, handing out part of the output after each piece unless
// the caller still wants to read it; checks what the context reports.
int drive(qm_mse_ctx* c, const Bytes& in, size_t chunk, bool keep_output = false) {
  int st = QM_MSE_MORE;
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    size_t len = std::min(chunk, in.size() - pos), used = SIZE_MAX;
    int was = st;
    st = qm_mse_input(c, in.data() + pos, len, &used);
    check(st >= QM_MSE_MORE && st <= QM_MSE_FAILED && used <= len);
    check(was == QM_MSE_MORE || (st == was && used == 0));
    check(st != QM_MSE_MORE || used == len);
    const unsigned char* out = nullptr;
    size_t n = qm_mse_output(c, &out);
    check(n <= 5272);
    if (!keep_output) qm_mse_output_done(c, n / 2 + 1);
  }
  uint32_t sel = qm_mse_selected(c);
  check(st == QM_MSE_FINISHED ? (sel == 1 || sel == 2) : sel == 0);
  const unsigned char* ia = nullptr;
  check(qm_mse_initial_payload(c, &ia) <= QM_MSE_MAX_PAYLOAD);
  return st;
}

Bytes first96(qm_mse_ctx* c) {
  const unsigned char* p = nullptr;
  size_t n = qm_mse_output(c, &p);
  check(n >= 96);
  Bytes y(p, p + 96);
  qm_mse_output_done(c, n);
  return y;
}

// S = y^x for the model's fixed key, remembered for the last y seen.
const Bytes& secret(const Bytes& y, const Bytes& x) {
  static Bytes last_y, last_s;
  if (y != last_y) {
    last_y = y;
    last_s = power(y, x);
  }
  return last_s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const bool installed = (qm_mse_set_random(&fixed_random), true);
  (void)installed;
  static const Bytes model_x = private_key(1), model_y = power({}, model_x);
  static const Bytes skey1 = sha1({text("first torrent")}), skey2 = sha1({text("second torrent")});
  rng = 1;
  const uint8_t mode = data[0];
  const size_t pad = ((size_t{data[1]} << 8) | data[2]) % 600;
  const size_t chunk = data[3] % 64 + 1;
  const Bytes rest(data + 4, data + size);
  const bool initiator = mode & 2;
  const uint32_t methods = ((mode >> 2) & 3) % 3 + 1;
  const Bytes hashes = cat({skey1, skey2});

  qm_mse_ctx* c = initiator ? qm_mse_initiator(skey1.data(), methods, skey2.data(), 20)
                            : qm_mse_responder(hashes.data(), 2, methods);
  check(c != nullptr);
  if (mode & 1) {
    drive(c, rest, chunk);
  } else if (initiator) {
    const Bytes& s = secret(first96(c), model_x);
    qm_rc4_state kb = stream("keyB", s, skey1);
    drive(c, cat({model_y, Bytes(pad, 0xa5), crypt(kb, rest)}), chunk);
  } else {
    drive(c, cat({model_y, Bytes(pad, 0x5c)}), chunk, true);
    const Bytes& s = secret(first96(c), model_x);
    const Bytes skey = (mode & 32) ? text("a torrent we lack....") : (mode & 16) ? skey2 : skey1;
    qm_rc4_state ka = stream("keyA", s, skey);
    drive(c,
          cat({sha1({text("req1"), s}), xored(sha1({text("req2"), skey}), sha1({text("req3"), s})),
               crypt(ka, rest)}),
          chunk);
  }
  qm_mse_free(c);
  return 0;
}
