/*
 * Runs the MSE handshake between two of our contexts, and between one context and a model built
 * from the reference helpers, which checks the bytes sent. Messages move by hand: drain empties a
 * context's output queue and feed gives bytes to the other side. The order is fixed: the
 * initiator's key, the responder's key, the initiator's offer, then the responder's answer. Stream
 * bytes are often appended to the last message a side reads, to show that it stops exactly where
 * the handshake ends. Tests that need known keys or paddings install FakeRandom through a Seeded
 * object, whose static state they share.
 */
#include "torrent/mse/mse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/mse_reference.h"

namespace {

using namespace qmtest::mse;

// Lets unique_ptr release a context when a failed ASSERT leaves the test early.
struct CtxFree {
  void operator()(qm_mse_ctx* c) const { qm_mse_free(c); }
};
using Ctx = std::unique_ptr<qm_mse_ctx, CtxFree>;

// Torrents are identified by 20-byte SHA-1 values; these two are known to the responders under
// test.
const Bytes skey1 = sha1({text("first torrent")});
const Bytes skey2 = sha1({text("second torrent")});
// Must never be consumed by a handshake, since it belongs to the stream that follows.
const Bytes tail = text("stream bytes after the handshake");

// A seeded random source so a test can pick the keys it needs.
struct FakeRandom {
  // Static, because the random hook is a plain function pointer and can carry no object.
  static inline uint64_t state = 0;
  static inline bool fail_all = false;
  static inline bool fail_pad_length = false;  // two-byte draws are padding lengths
  static inline bool longest_pads = false;
  // Returns 1 on success and 0 on failure, as the hook requires. A request for exactly two bytes
  // is taken as a padding length, and the flags rely on that.
  static int fill(unsigned char* buf, size_t len) {
    if (fail_all || (len == 2 && fail_pad_length)) return 0;
    if (len == 2 && longest_pads) {
      buf[0] = 0x02;  // 512 % 513
      buf[1] = 0x00;
      return 1;
    }
    // Advances the state once for each byte and keeps the low byte of the mixed value. The same
    // seed and the same sequence of requests therefore give the same keys and paddings.
    for (size_t n = 0; n < len; ++n) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      buf[n] = static_cast<unsigned char>(z ^ (z >> 31));
    }
    return 1;
  }
};

// Installs the seeded source for one scope and puts the previous one back at the end. Set
// FakeRandom's flags after creating the object, because its destructor clears them for the next
// test.
class Seeded {
 public:
  explicit Seeded(uint64_t seed) {
    FakeRandom::state = seed;
    prev_ = qm_mse_set_random(&FakeRandom::fill);
  }
  ~Seeded() {
    qm_mse_set_random(prev_);
    FakeRandom::fail_all = FakeRandom::fail_pad_length = FakeRandom::longest_pads = false;
  }

 private:
  qm_mse_random_fn prev_;
};

// Takes all queued output. Bytes are copied before they are marked as done, and the pointer is
// fetched again on each turn. In bytewise mode one byte is released at a time, which tests a queue
// that is emptied in small steps.
Bytes drain(qm_mse_ctx* c, bool bytewise = false) {
  Bytes out;
  const unsigned char* p = nullptr;
  while (size_t n = qm_mse_output(c, &p)) {
    size_t take = bytewise ? 1 : n;
    out.insert(out.end(), p, p + take);
    qm_mse_output_done(c, take);
  }
  return out;
}

struct Fed {
  int status;
  size_t consumed;
};

// Passes data in one call or byte by byte. The bytewise form stops as soon as the status is no
// longer QM_MSE_MORE, so consumed ends at the last handshake byte even when stream bytes follow.
Fed feed(qm_mse_ctx* c, const Bytes& data, bool bytewise = false) {
  if (!bytewise) {
    // Starts at a value that no test expects, so a call that fails to write the count is noticed.
    size_t used = 99;
    int st = qm_mse_input(c, data.data(), data.size(), &used);
    return {st, used};
  }
  Fed f{QM_MSE_MORE, 0};
  for (size_t n = 0; n < data.size() && f.status == QM_MSE_MORE; ++n) {
    size_t used = 99;
    f.status = qm_mse_input(c, &data[n], 1, &used);
    f.consumed += used;
  }
  return f;
}

// Does no bounds check; the range must lie inside b, so callers check the size first.
Bytes slice(const Bytes& b, size_t from, size_t len) {
  return Bytes(b.begin() + from, b.begin() + from + len);
}
// Reads a big-endian number of up to four bytes: 00 00 01 02 gives 258. at() throws if the message
// is too short.
uint32_t get(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int n = 0; n < width; ++n) v = (v << 8) | b.at(at + n);
  return v;
}

// The pattern 1, 8, 15 and so on repeats only after 256 bytes, so shifted or missing bytes show up
// in a comparison.
Bytes payload(size_t len) {
  Bytes ia(len);
  for (size_t n = 0; n < len; ++n) ia[n] = static_cast<unsigned char>(n * 7 + 1);
  return ia;
}

// Compares both ciphers as the context hands them over after the handshake. Equal states mean that
// the stream continues at the right keystream byte in each direction.
void expect_same_ciphers(qm_mse_ctx* c, const qm_rc4_state& send, const qm_rc4_state& recv) {
  qm_rc4_state s, r;
  qm_mse_ciphers(c, &s, &r);
  EXPECT_TRUE(same(s, send)) << "send keystream";
  EXPECT_TRUE(same(r, recv)) << "receive keystream";
}

// What the model responder answers after its padding.
struct Reply {
  const char* name;
  // Sent in the clear before the encrypted part, so the initiator has to search for where that
  // part begins.
  size_t pad_b;
  uint32_t provide;  // what our initiator offers
  uint32_t select;
  size_t pad_d;  // len(PadD) as sent; that many pad bytes follow (at most 512)
  int status;
};

// The model plays the accepting side against our initiator `a` and checks every byte it sent.
void model_responder(qm_mse_ctx* a, uint64_t model_seed, const Reply& r, const Bytes& ia) {
  SCOPED_TRACE(r.name);
  // The initiator speaks first: a 96-byte key, then 0 to 512 bytes of padding.
  Bytes first = drain(a);
  ASSERT_GE(first.size(), 96u);
  ASSERT_LE(first.size(), 96u + 512);
  Bytes xb = private_key(model_seed), ya = slice(first, 0, 96);
  // An empty base gives the model's own public key; raising the peer's key to the same private key
  // gives the shared secret.
  Bytes yb = power({}, xb), s = power(ya, xb);
  // The key is sent without its padding, which goes out with the reply below. The initiator must
  // answer after 96 bytes and not wait for more.
  Fed f = feed(a, yb);
  ASSERT_EQ(f.status, QM_MSE_MORE);
  EXPECT_EQ(f.consumed, 96u);

  Bytes req = drain(a);
  // Two 20-byte hashes, then at least 16 bytes of fields: 8 zero bytes, 4 for the methods, 2 for
  // the PadC length and 2 for the payload length.
  ASSERT_GE(req.size(), 40u + 16 + ia.size());
  EXPECT_EQ(slice(req, 0, 20), sha1({text("req1"), s}));
  // The torrent's hash is masked with one made from the secret, so only someone who knows both can
  // recognise it.
  EXPECT_EQ(slice(req, 20, 20), xored(sha1({text("req2"), skey1}), sha1({text("req3"), s})));
  // keyA covers what the initiator sends and keyB what it receives; each depends on the secret and
  // on the torrent.
  qm_rc4_state ka = stream("keyA", s, skey1), kb = stream("keyB", s, skey1);
  // The first 40 bytes are hashes in the clear; encryption starts after them.
  Bytes plain = crypt(ka, Bytes(req.begin() + 40, req.end()));
  EXPECT_EQ(slice(plain, 0, 8), Bytes(8, 0));
  EXPECT_EQ(get(plain, 8, 4), r.provide);
  size_t pad_c = get(plain, 12, 2);
  EXPECT_LE(pad_c, 512u);
  // The fields must account for each byte sent, with nothing left over after the payload.
  ASSERT_EQ(plain.size(), 14 + pad_c + 2 + ia.size());
  EXPECT_EQ(get(plain, 14 + pad_c, 2), ia.size());
  EXPECT_EQ(slice(plain, 16 + pad_c, ia.size()), ia);

  Bytes fields(8, 0);
  be(fields, r.select, 4);
  be(fields, r.pad_d, 2);
  // For a length of 513 only 512 bytes follow, so the refusal must come from the length field
  // itself.
  fields.resize(fields.size() + std::min<size_t>(r.pad_d, 512), 0x3c);
  Bytes reply = cat({Bytes(r.pad_b, 0xa5), crypt(kb, fields)});
  // Adds stream bytes, so the consumed count below proves that the initiator stopped at the end of
  // PadD.
  f = feed(a, cat({reply, tail}));
  EXPECT_EQ(f.status, r.status);
  if (r.status != QM_MSE_FINISHED) {
    // A failed handshake must not report a method, even if the reply named one.
    EXPECT_EQ(qm_mse_selected(a), 0u);
    return;
  }
  EXPECT_EQ(f.consumed, reply.size());
  EXPECT_EQ(qm_mse_selected(a), r.select);
  expect_same_ciphers(a, ka, kb);
}

// What the model initiator sends after Yb.
struct Offer {
  const char* name;
  size_t hash_count;  // our responder knows skey1, and skey2 when 2
  int proves;         // 0 or 1: which one the model proves; -1: a torrent we do not have
  // The methods our responder allows, as bits: 1 for plaintext and 2 for RC4.
  uint32_t accept;
  size_t pad_a;
  // The last of the eight bytes that must all be zero; a 1 here spoils the check.
  unsigned char vc_last;
  uint32_t provide;
  size_t pad_c;  // len(PadC) as sent; that many pad bytes follow (at most 512)
  // The payload length as written. It is separate from the number of bytes sent, so a row can
  // announce 4097 bytes and send none.
  size_t ia_field;
  size_t ia_len;
  int status;
  uint32_t select;
};

// The model plays the connecting side against our responder `b`.
void model_initiator(qm_mse_ctx* b, uint64_t model_seed, const Offer& o) {
  SCOPED_TRACE(o.name);
  // The responder has nothing to say until the initiator's key has arrived.
  EXPECT_TRUE(drain(b).empty());
  Bytes xa = private_key(model_seed), ya = power({}, xa);
  Bytes hello = cat({ya, Bytes(o.pad_a, 0x5c)});
  Fed f = feed(b, hello);
  ASSERT_EQ(f.status, QM_MSE_MORE);
  // The padding is taken in along with the key, since its end is not known until the req1 hash
  // turns up.
  EXPECT_EQ(f.consumed, hello.size());
  Bytes second = drain(b);
  ASSERT_GE(second.size(), 96u);
  ASSERT_LE(second.size(), 96u + 512);
  Bytes s = power(slice(second, 0, 96), xa);

  // With -1 the model proves a hash that is on no responder's list.
  Bytes skey = o.proves == 1 ? skey2 : o.proves == 0 ? skey1 : sha1({text("someone else")});
  qm_rc4_state ka = stream("keyA", s, skey), kb = stream("keyB", s, skey);
  Bytes fields(8, 0);
  fields[7] = o.vc_last;
  be(fields, o.provide, 4);
  be(fields, o.pad_c, 2);
  fields.resize(fields.size() + std::min<size_t>(o.pad_c, 512), 0x71);
  be(fields, o.ia_field, 2);
  Bytes ia = payload(o.ia_len);
  fields = cat({fields, ia});
  // Same order as our initiator sends: the req1 hash, the masked torrent hash, then the encrypted
  // fields and payload.
  Bytes msg = cat({sha1({text("req1"), s}),
                   xored(sha1({text("req2"), skey}), sha1({text("req3"), s})), crypt(ka, fields)});
  f = feed(b, cat({msg, tail}));
  EXPECT_EQ(f.status, o.status);
  const unsigned char* got = nullptr;
  if (o.status != QM_MSE_FINISHED) {
    EXPECT_EQ(qm_mse_selected(b), 0u);
    EXPECT_EQ(qm_mse_initial_payload(b, &got), 0u);
    return;
  }
  EXPECT_EQ(f.consumed, msg.size());
  EXPECT_EQ(qm_mse_selected(b), o.select);
  EXPECT_EQ(qm_mse_skey_index(b), static_cast<uint32_t>(o.proves));
  size_t got_len = qm_mse_initial_payload(b, &got);
  // Avoids building a range from the pointer when there is no payload.
  EXPECT_EQ(got_len ? Bytes(got, got + got_len) : Bytes(), ia);

  // The key and PadB were drained earlier, so what is left is the encrypted answer alone: 14 bytes
  // of fields, then PadD.
  Bytes answer = crypt(kb, drain(b));
  ASSERT_GE(answer.size(), 14u);
  EXPECT_EQ(slice(answer, 0, 8), Bytes(8, 0));
  EXPECT_EQ(get(answer, 8, 4), o.select);
  size_t pad_d = get(answer, 12, 2);
  EXPECT_LE(pad_d, 512u);
  EXPECT_EQ(answer.size(), 14 + pad_d);
  // The keys swap places for the responder: it sends with keyB and receives with keyA.
  expect_same_ciphers(b, kb, ka);
}

// Laid end to end, 20 bytes each. A responder told there is one hash reads only the first.
Bytes both_hashes() { return cat({skey1, skey2}); }

// Connects two real contexts for each pair of method masks, several payload sizes and both ways of
// feeding.
TEST(MseHandshake, BothRolesAgreeOnEveryMethodChoice) {
  for (uint32_t provide = 1; provide <= 3; ++provide)
    for (uint32_t accept = 1; accept <= 3; ++accept)
      for (size_t ia_len : {0, 68, 4096})
        for (bool bytewise : {false, true}) {
          uint32_t common = provide & accept;
          // RC4 wins whenever both sides allow it. Offering 3 to a side that accepts 1 gives
          // plaintext; offering 1 to a side that accepts 2 leaves nothing in common, and the
          // handshake fails.
          uint32_t want = (common & 2) ? 2 : (common & 1) ? 1 : 0;
          SCOPED_TRACE("provide " + std::to_string(provide) + " accept " + std::to_string(accept) +
                       " payload " + std::to_string(ia_len) + (bytewise ? " bytewise" : " whole"));
          Bytes ia = payload(ia_len);
          Ctx a(qm_mse_initiator(skey1.data(), provide, ia.data(), ia.size()));
          Ctx b(qm_mse_responder(skey1.data(), 1, accept));
          ASSERT_TRUE(a && b);
          Bytes ya = drain(a.get(), bytewise);
          Fed f = feed(b.get(), ya, bytewise);
          ASSERT_EQ(f.status, QM_MSE_MORE);
          EXPECT_EQ(f.consumed, ya.size());
          Bytes yb = drain(b.get(), bytewise);
          f = feed(a.get(), yb, bytewise);
          ASSERT_EQ(f.status, QM_MSE_MORE);
          EXPECT_EQ(f.consumed, yb.size());

          Bytes offer = drain(a.get(), bytewise);
          f = feed(b.get(), cat({offer, tail}), bytewise);
          if (!want) {
            EXPECT_EQ(f.status, QM_MSE_FAILED);
            // Failure is final: later input fails too, and the pointer for the count may be null.
            EXPECT_EQ(qm_mse_input(b.get(), tail.data(), tail.size(), nullptr), QM_MSE_FAILED);
            continue;
          }
          ASSERT_EQ(f.status, QM_MSE_FINISHED);
          EXPECT_EQ(f.consumed, offer.size());
          Bytes answer = drain(b.get(), bytewise);
          f = feed(a.get(), cat({answer, tail}), bytewise);
          ASSERT_EQ(f.status, QM_MSE_FINISHED);
          EXPECT_EQ(f.consumed, answer.size());

          EXPECT_EQ(qm_mse_selected(a.get()), want);
          EXPECT_EQ(qm_mse_selected(b.get()), want);
          const unsigned char* got = nullptr;
          size_t got_len = qm_mse_initial_payload(b.get(), &got);
          EXPECT_EQ(got_len ? Bytes(got, got + got_len) : Bytes(), ia);
          qm_rc4_state a_send, a_recv;
          qm_mse_ciphers(a.get(), &a_send, &a_recv);
          // What one side sends with, the other must receive with, so the two ciphers are compared
          // crosswise.
          expect_same_ciphers(b.get(), a_recv, a_send);
          // Finished: further input is left alone.
          size_t used = 99;
          EXPECT_EQ(qm_mse_input(a.get(), tail.data(), tail.size(), &used), QM_MSE_FINISHED);
          EXPECT_EQ(used, 0u);
        }
}

TEST(MseHandshake, InitiatorChecksTheResponderReply) {
  const Bytes ia = payload(68);
  // The initiator looks for the eight zero bytes within 520 bytes after the key: 512 of padding
  // plus 8 still passes, and 513 plus 8 does not. A reply must also select exactly one method, and
  // one that was offered.
  const Reply rows[] = {
      {"RC4, VC ends at byte 520", 512, 3, 2, 512, QM_MSE_FINISHED},
      {"plaintext, no padding", 0, 1, 1, 0, QM_MSE_FINISHED},
      {"VC ends at byte 521", 513, 3, 2, 0, QM_MSE_FAILED},
      {"both methods selected", 0, 3, 3, 0, QM_MSE_FAILED},
      {"method not offered", 0, 2, 1, 0, QM_MSE_FAILED},
      {"no method selected", 0, 3, 0, 0, QM_MSE_FAILED},
      {"PadD too long", 0, 3, 2, 513, QM_MSE_FAILED},
  };
  for (const Reply& r : rows) {
    Ctx a(qm_mse_initiator(skey1.data(), r.provide, ia.data(), ia.size()));
    ASSERT_TRUE(a);
    model_responder(a.get(), 1, r, ia);
  }
}

TEST(MseHandshake, ResponderChecksTheInitiatorOffer) {
  // The limit on PadA works the same way with the 20-byte req1 hash: 512 + 20 = 532 passes and 533
  // fails. The 3 | 8 row shows that an unknown method bit is ignored as long as a known one is
  // offered beside it.
  const Offer rows[] = {
      {"RC4 with payload, PadA 512", 1, 0, 3, 512, 0, 3, 512, 68, 68, QM_MSE_FINISHED, 2},
      {"plaintext offered", 1, 0, 3, 0, 0, 1, 0, 68, 68, QM_MSE_FINISHED, 1},
      {"RC4 preferred over plaintext", 1, 0, 1 | 2, 0, 0, 3 | 8, 0, 0, 0, QM_MSE_FINISHED, 2},
      {"empty payload ends after its length", 1, 0, 3, 3, 0, 2, 7, 0, 0, QM_MSE_FINISHED, 2},
      {"largest payload", 1, 0, 3, 0, 0, 2, 0, 4096, 4096, QM_MSE_FINISHED, 2},
      {"first of two torrents", 2, 0, 3, 0, 0, 3, 0, 68, 68, QM_MSE_FINISHED, 2},
      {"second of two torrents", 2, 1, 3, 0, 0, 3, 0, 68, 68, QM_MSE_FINISHED, 2},
      {"torrent we do not have", 2, -1, 3, 0, 0, 3, 0, 68, 68, QM_MSE_FAILED, 0},
      {"req1 ends at byte 533", 1, 0, 3, 513, 0, 3, 0, 0, 0, QM_MSE_FAILED, 0},
      {"VC not zero", 1, 0, 3, 0, 1, 3, 0, 0, 0, QM_MSE_FAILED, 0},
      {"plaintext offered, RC4 required", 1, 0, 2, 0, 0, 1, 0, 0, 0, QM_MSE_FAILED, 0},
      {"no known method offered", 1, 0, 3, 0, 0, 4, 0, 0, 0, QM_MSE_FAILED, 0},
      {"PadC too long", 1, 0, 3, 0, 0, 3, 513, 0, 0, QM_MSE_FAILED, 0},
      {"payload too long", 1, 0, 3, 0, 0, 3, 0, 4097, 0, QM_MSE_FAILED, 0},
  };
  const Bytes hashes = both_hashes();
  for (const Offer& o : rows) {
    Ctx b(qm_mse_responder(hashes.data(), o.hash_count, o.accept));
    ASSERT_TRUE(b);
    model_initiator(b.get(), 2, o);
  }
}

// A key must lie from 2 to P - 2. The values outside that range would give a shared secret that is
// trivial to predict.
TEST(MseHandshake, PeerKeysOutsideTheGroupFail) {
  Bytes one(96, 0), two(96, 0);
  // Keys are big-endian, so the last byte holds the small value.
  one[95] = 1;
  two[95] = 2;
  struct Row {
    const char* name;
    Bytes key;
    int status;
  };
  const Row rows[] = {
      {"0", Bytes(96, 0), QM_MSE_FAILED},      {"1", one, QM_MSE_FAILED},
      {"2", two, QM_MSE_MORE},                 {"P - 2", prime_plus(-2), QM_MSE_MORE},
      {"P - 1", prime_plus(-1), QM_MSE_FAILED}, {"P", prime_plus(0), QM_MSE_FAILED},
      {"2^768 - 1", Bytes(96, 0xff), QM_MSE_FAILED},
  };
  for (const Row& r : rows)
    for (bool initiator : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (initiator ? " to initiator" : " to responder"));
      Ctx c(initiator ? qm_mse_initiator(skey1.data(), 3, nullptr, 0)
                      : qm_mse_responder(skey1.data(), 1, 3));
      ASSERT_TRUE(c);
      // Clears the initiator's own key from the queue, so that output found later can only be a
      // response to the bad key.
      drain(c.get());
      Fed f = feed(c.get(), r.key);
      EXPECT_EQ(f.status, r.status);
      // All 96 bytes are taken before the key is judged, so even a refused key counts as consumed.
      EXPECT_EQ(f.consumed, 96u);
      if (r.status == QM_MSE_FAILED) {
        EXPECT_TRUE(drain(c.get()).empty());
        size_t used = 99;
        EXPECT_EQ(qm_mse_input(c.get(), two.data(), two.size(), &used), QM_MSE_FAILED);
        EXPECT_EQ(used, 0u);
      }
    }
}

// About one key or secret in 256 has a zero top byte; it still takes all 96 bytes, on the wire
// and inside the key hashes. The seeds are searched deterministically.
TEST(MseHandshake, ValuesWithAZeroTopByteKeepTheirFullWidth) {
  const Bytes ia = payload(68);
  const Reply reply = {"zero top byte", 10, 3, 2, 5, QM_MSE_FINISHED};
  const Offer offer = {"zero top byte", 1, 0, 3, 10, 0, 3, 5, 68, 68, QM_MSE_FINISHED, 2};
  // The seeded source needs to last only through creation, because the private key is drawn there.
  auto initiator = [&](uint64_t seed) {
    Seeded r(seed);
    return Ctx(qm_mse_initiator(skey1.data(), 3, ia.data(), ia.size()));
  };
  // A responder shows its key only after it has received one, so the model's first key is fed in
  // to bring it out.
  auto responder_key = [&](uint64_t seed) {
    Seeded r(seed);
    Ctx b(qm_mse_responder(skey1.data(), 1, 3));
    if (!b) return Bytes();
    feed(b.get(), power({}, private_key(1)));
    return slice(drain(b.get()), 0, 96);
  };
  // Returns the first seed that fits, or 0 if there is none; seeds start at 1 to keep 0 free for
  // that. With odds of about 1 in 256, nearly 6000 tries make a miss very unlikely.
  auto search = [](auto&& top_is_zero) {
    for (uint64_t seed = 1; seed < 6000; ++seed)
      if (top_is_zero(seed)) return seed;
    return uint64_t{0};
  };

  {
    SCOPED_TRACE("our initiator's public key");
    uint64_t seed = search([&](uint64_t s) {
      Ctx a = initiator(s);
      EXPECT_TRUE(a) << "seed " << s;
      const unsigned char* p = nullptr;
      return a && qm_mse_output(a.get(), &p) >= 96 && p[0] == 0;
    });
    ASSERT_NE(seed, 0u);
    // The same seed recreates the key found above. The object stays alive this time, so the later
    // padding draws are repeatable as well.
    Seeded r(seed);
    Ctx a(qm_mse_initiator(skey1.data(), 3, ia.data(), ia.size()));
    ASSERT_TRUE(a);
    model_responder(a.get(), 1, reply, ia);
  }
  {
    SCOPED_TRACE("our responder's public key");
    uint64_t seed = search([&](uint64_t s) {
      Bytes yb = responder_key(s);
      EXPECT_EQ(yb.size(), 96u) << "seed " << s;
      return yb.size() == 96 && yb[0] == 0;
    });
    ASSERT_NE(seed, 0u);
    Seeded r(seed);
    Ctx b(qm_mse_responder(skey1.data(), 1, 3));
    ASSERT_TRUE(b);
    model_initiator(b.get(), 1, offer);
  }
  {
    SCOPED_TRACE("secret shared with our initiator");
    Bytes ya;
    {
      Ctx a = initiator(7);
      ASSERT_TRUE(a);
      ya = slice(drain(a.get()), 0, 96);
    }
    // Here the initiator's key stays fixed by seed 7 and the model's private key varies until the
    // secret itself begins with a zero byte.
    uint64_t model = search([&](uint64_t m) { return power(ya, private_key(m))[0] == 0; });
    ASSERT_NE(model, 0u);
    Seeded r(7);
    Ctx a(qm_mse_initiator(skey1.data(), 3, ia.data(), ia.size()));
    model_responder(a.get(), model, reply, ia);
  }
  {
    SCOPED_TRACE("secret shared with our responder");
    // The responder's key for seed 9 must be the same whichever key it receives, or the secret
    // found here would not come up again below.
    Bytes yb = responder_key(9);
    ASSERT_EQ(yb.size(), 96u);
    uint64_t model = search([&](uint64_t m) { return power(yb, private_key(m))[0] == 0; });
    ASSERT_NE(model, 0u);
    Seeded r(9);
    Ctx b(qm_mse_responder(skey1.data(), 1, 3));
    model_initiator(b.get(), model, offer);
  }
}

// Ya, PadA, the proof, PadC and the largest payload, none of it handed out yet.
TEST(MseHandshake, LargestInitiatorOutputFitsTheQueue) {
  Seeded r(5);
  FakeRandom::longest_pads = true;
  const Bytes ia = payload(4096);
  Ctx a(qm_mse_initiator(skey1.data(), 2, ia.data(), ia.size()));
  Ctx b(qm_mse_responder(skey1.data(), 1, 3));
  ASSERT_TRUE(a && b);
  const unsigned char* p = nullptr;
  size_t n = qm_mse_output(a.get(), &p);
  ASSERT_EQ(n, 96u + 512);
  // Works on a copy and does not mark the output as done, so the first 608 bytes stay queued while
  // the offer is added behind them.
  ASSERT_EQ(feed(b.get(), Bytes(p, p + n)).status, QM_MSE_MORE);
  ASSERT_EQ(feed(a.get(), drain(b.get())).status, QM_MSE_MORE);
  n = qm_mse_output(a.get(), &p);
  // 608 still queued, 40 of hashes, 14 of fields, 512 of PadC, 2 for the payload length and 4096
  // of payload.
  ASSERT_EQ(n, 5272u);
  Bytes all(p, p + n);
  qm_mse_output_done(a.get(), n + 100);  // more than queued: clamped
  EXPECT_EQ(qm_mse_output(a.get(), &p), 0u);
  // Skips the key and PadA, which the responder has already received.
  Fed f = feed(b.get(), slice(all, 96 + 512, n - 96 - 512));
  ASSERT_EQ(f.status, QM_MSE_FINISHED);
  ASSERT_EQ(feed(a.get(), drain(b.get())).status, QM_MSE_FINISHED);
  size_t got_len = qm_mse_initial_payload(b.get(), &p);
  EXPECT_EQ(Bytes(p, p + got_len), ia);
}

TEST(MseHandshake, RandomSourceFailures) {
  {
    // Without randomness there can be no private key, so neither role can be created.
    Seeded r(1);
    FakeRandom::fail_all = true;
    EXPECT_EQ(qm_mse_initiator(skey1.data(), 3, nullptr, 0), nullptr);
    EXPECT_EQ(qm_mse_responder(skey1.data(), 1, 3), nullptr);
  }
  // A failed padding length means no padding, not a failed handshake.
  Seeded r(1);
  FakeRandom::fail_pad_length = true;
  Ctx a(qm_mse_initiator(skey1.data(), 3, nullptr, 0));
  Ctx b(qm_mse_responder(skey1.data(), 1, 3));
  ASSERT_TRUE(a && b);
  Bytes ya = drain(a.get());
  EXPECT_EQ(ya.size(), 96u);
  feed(b.get(), ya);
  Bytes yb = drain(b.get());
  EXPECT_EQ(yb.size(), 96u);
  feed(a.get(), yb);
  Bytes offer = drain(a.get());
  // The shortest offer: two hashes and the fixed fields, with no PadC and no payload.
  EXPECT_EQ(offer.size(), 40u + 16);
  EXPECT_EQ(feed(b.get(), offer).status, QM_MSE_FINISHED);
  Bytes answer = drain(b.get());
  EXPECT_EQ(answer.size(), 14u);
  EXPECT_EQ(feed(a.get(), answer).status, QM_MSE_FINISHED);
}

TEST(MseHandshake, RefusesBadArguments) {
  const Bytes big(4097, 1);
  EXPECT_EQ(qm_mse_initiator(nullptr, 3, nullptr, 0), nullptr);
  EXPECT_EQ(qm_mse_initiator(skey1.data(), 0, nullptr, 0), nullptr);
  EXPECT_EQ(qm_mse_initiator(skey1.data(), 4, nullptr, 0), nullptr);
  EXPECT_EQ(qm_mse_initiator(skey1.data(), 3, big.data(), big.size()), nullptr);
  EXPECT_EQ(qm_mse_initiator(skey1.data(), 3, nullptr, 5), nullptr);
  EXPECT_EQ(qm_mse_responder(skey1.data(), 1, 0), nullptr);
  EXPECT_EQ(qm_mse_responder(skey1.data(), 1, 4), nullptr);
  EXPECT_EQ(qm_mse_responder(nullptr, 1, 3), nullptr);
  EXPECT_EQ(qm_mse_responder(skey1.data(), 0, 3), nullptr);
  // The smallest count whose size at 20 bytes per hash no longer fits in size_t; it must be
  // refused before any hash is read.
  EXPECT_EQ(qm_mse_responder(skey1.data(), SIZE_MAX / 20 + 1, 3), nullptr);
  qm_mse_free(nullptr);

  Ctx b(qm_mse_responder(skey1.data(), 1, 3));
  ASSERT_TRUE(b);
  // The marker for no torrent matched yet.
  EXPECT_EQ(qm_mse_skey_index(b.get()), UINT32_MAX);
  size_t used = 99;
  // A null buffer with a length fails the handshake for good, so the valid key sent next is
  // refused too.
  EXPECT_EQ(qm_mse_input(b.get(), nullptr, 5, &used), QM_MSE_FAILED);
  EXPECT_EQ(used, 0u);
  Bytes ya = power({}, private_key(1));
  EXPECT_EQ(qm_mse_input(b.get(), ya.data(), ya.size(), &used), QM_MSE_FAILED);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(qm_mse_input(nullptr, ya.data(), ya.size(), &used), QM_MSE_FAILED);
  // Starts out non-null, so the check below proves that the call itself clears the pointer.
  const unsigned char* p = &ya[0];
  EXPECT_EQ(qm_mse_initial_payload(b.get(), &p), 0u);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
