// The signed statement: a good release verifies; each changed field, another key and every
// malformed signature field is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "common/support.h"
#include "common/update_fixture.h"
#include "update/internal.h"

namespace {

using qmtest::TestSigner;

// These tests check which release statements the updater accepts. The fixture puts signer_'s
// public key and this vendor address in the hook, and release() fills in a record and signs it
// last. A row that edits the record afterwards tests that the signature covers the field or is
// well formed; a row that calls release() again with a bad value has a matching signature, so the
// field's own rule must refuse it. The last test goes straight to decode_signature and needs no
// hook.
const char* kVendor = "https://updates.test/";
// The default for linux: it lies under releases/ below the vendor address and ends in .deb, and
// rows that break either condition are refused.
const char* kUrl = "https://updates.test/releases/quaymarten_1.0.7_amd64.deb";

class UpdateSignature : public ::testing::Test {
 protected:
  // The signer must have its key before the hook asks for the public half. other_ stays unknown to
  // the hook.
  void SetUp() override {
    ASSERT_TRUE(signer_.make(dir_.path()));
    ASSERT_TRUE(other_.make(dir_ / "other"));
    hook_ = std::make_unique<qmtest::UpdateHook>(kVendor, "", signer_.public_key());
  }
  // A release signed (by `by`) over its fields as given.
  qm_update_release release(const std::string& platform = "linux", const std::string& url = kUrl,
                            uint64_t size = 1234, const TestSigner* by = nullptr) {
    // Zeroing the record first leaves no stray bytes in the text fields or in the signature that
    // is filled in last.
    qm_update_release r{};
    snprintf(r.platform, sizeof r.platform, "%s", platform.c_str());
    snprintf(r.version, sizeof r.version, "1.0.7");
    snprintf(r.url, sizeof r.url, "%s", url.c_str());
    snprintf(r.sha256, sizeof r.sha256, "%s", std::string(64, 'c').c_str());
    r.size = size;
    // Signing comes after the other fields are set, since the statement is built from them. A null
    // `by` means signer_, the key that the hook accepts.
    const std::string sig = (by ? *by : signer_).sign_statement(platform, r);
    snprintf(r.signature, sizeof r.signature, "%s", sig.c_str());
    return r;
  }

  qmtest::TempDir dir_;
  TestSigner signer_, other_;
  std::unique_ptr<qmtest::UpdateHook> hook_;
};

TEST_F(UpdateSignature, GoodStatementVerifies) {
  const qm_update_release r = release();
  // 64 bytes are 512 bits, and at 6 bits a character that takes 86 characters without padding (85
  // would carry only 510).
  ASSERT_EQ(strlen(r.signature), 86u);
  EXPECT_TRUE(qm_update_verify_signature(&r, "linux"));
  const qm_update_release mac =
      release("macos", "https://updates.test/releases/Quaymarten-1.0.7.dmg");
  EXPECT_TRUE(qm_update_verify_signature(&mac, "macos"));
}

TEST_F(UpdateSignature, RefusedReleases) {
  struct Case {
    const char* name;
    std::function<void(qm_update_release&)> change;
    const char* platform;
  };
  // Clearing the field first stops the tail of a longer old signature from showing behind a
  // shorter one. The copy is cut at the field size, so a string that fills the field leaves no
  // terminator. Callers build s from r.signature before the call, so the clearing doesn't touch
  // it.
  auto set_sig = [](qm_update_release& r, const std::string& s) {
    memset(r.signature, 0, sizeof r.signature);
    memcpy(r.signature, s.data(), std::min(s.size(), sizeof r.signature));
  };
  const Case cases[] = {
      {"size + 1", [](qm_update_release& r) { r.size += 1; }, "linux"},
      {"version changed", [](qm_update_release& r) { r.version[4] = '8'; }, "linux"},
      {"sha256 changed", [](qm_update_release& r) { r.sha256[10] = 'd'; }, "linux"},
      {"url changed", [](qm_update_release& r) { r.url[strlen(r.url) - 5] = 'x'; }, "linux"},
      {"another key", [&](qm_update_release& r) { r = release("linux", kUrl, 1234, &other_); },
       "linux"},
      {"non-zero spare bits",
       [](qm_update_release& r) {
         // The last character carries 2 data bits and 4 spare bits.
         static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // In a well-formed signature this index is a multiple of 16, as the low four bits are
         // zero. Setting the lowest bit turns 'Q' (16) into 'R' (17), which stands for the same 64
         // bytes, so only a strict decoder refuses it.
         const int v = static_cast<int>(strchr(a, r.signature[85]) - a);
         r.signature[85] = a[v | 1];
       },
       "linux"},
      {"85 characters", [](qm_update_release& r) { r.signature[85] = '\0'; }, "linux"},
      {"87 characters", [&](qm_update_release& r) { set_sig(r, std::string(r.signature) + "A"); },
       "linux"},
      {"trailing =", [&](qm_update_release& r) { set_sig(r, std::string(r.signature, 85) + "="); },
       "linux"},
      {"trailing = after 86",
       [&](qm_update_release& r) { set_sig(r, std::string(r.signature) + "="); }, "linux"},
      {"standard alphabet",
       [](qm_update_release& r) {
         for (char* p = r.signature; *p; ++p) *p = *p == '-' ? '+' : *p == '_' ? '/' : *p;
         // A given signature may contain neither '-' nor '_', and the swap would then change
         // nothing. Forcing a '+' here means the row always holds a character from the other
         // alphabet.
         r.signature[0] = '+';
       },
       "linux"},
      {"macos asked as linux",
       [&](qm_update_release& r) {
         // The statement is valid for macos, so what fails is asking about it as linux.
         r = release("macos", "https://updates.test/releases/Quaymarten-1.0.7.dmg");
       },
       "linux"},
      {"dmg url for linux",
       [&](qm_update_release& r) {
         // Signed as linux over this very address, so the signature matches and the .dmg ending
         // has to be what is refused.
         r = release("linux", "https://updates.test/releases/Quaymarten-1.0.7.dmg");
       },
       "linux"},
      {"url query",
       [&](qm_update_release& r) { r = release("linux", std::string(kUrl) + "?x=1.deb"); },
       "linux"},
      {"url with ..",
       [&](qm_update_release& r) {
         // The text starts with the release address and ends in .deb, yet the ".." would lead out
         // of releases/.
         r = release("linux", "https://updates.test/releases/../quaymarten.deb");
       },
       "linux"},
      {"nothing after the release address",
       [&](qm_update_release& r) { r = release("linux", "https://updates.test/releases/"); },
       "linux"},
      {"outside the release address",
       [&](qm_update_release& r) { r = release("linux", "https://updates.test/other/q.deb"); },
       "linux"},
      {"size 0", [&](qm_update_release& r) { r = release("linux", kUrl, 0); }, "linux"},
      {"unknown platform", [](qm_update_release&) {}, "freebsd"},
      {"platform not terminated",
       [](qm_update_release& r) { memset(r.platform, 'x', sizeof r.platform); }, "linux"},
      {"upper-case sha256", [](qm_update_release& r) { r.sha256[0] = 'C'; }, "linux"},
      {"bad version", [](qm_update_release& r) { strcpy(r.version, "1.0"); }, "linux"},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh good release, so changes never add up.
    qm_update_release r = release();
    c.change(r);
    EXPECT_FALSE(qm_update_verify_signature(&r, c.platform)) << c.name;
  }
  // A null release or platform gives false rather than a crash.
  EXPECT_FALSE(qm_update_verify_signature(nullptr, "linux"));
  const qm_update_release r = release();
  EXPECT_FALSE(qm_update_verify_signature(&r, nullptr));
}

TEST(UpdateSignatureDecode, SpareBitsAndAlphabet) {
  unsigned char out[64];
  // 'A' is index 0, so this is 64 zero bytes with clear spare bits: the decoder judges form, not
  // whether the signature is plausible.
  std::string all_zero(86, 'A');
  EXPECT_TRUE(qm::update::decode_signature(all_zero.data(), all_zero.size(), out));
  // 'w' (48) fills the two data bits of the last character and leaves its four spare bits
  // zero; 'B' (1) sets a spare bit.
  std::string last_q = std::string(85, '_') + "w";
  EXPECT_TRUE(qm::update::decode_signature(last_q.data(), last_q.size(), out));
  // '_' is 63, so 85 of them give 510 one bits and 'w' (110000) adds the last two. The final byte
  // takes six bits from the last '_' and two from 'w', which shows that those two bits are kept.
  EXPECT_EQ(out[63], 0xff);
  std::string spare = std::string(85, 'A') + "B";
  EXPECT_FALSE(qm::update::decode_signature(spare.data(), spare.size(), out));
  // The same good characters, but one short: the length passed in must be exactly 86.
  EXPECT_FALSE(qm::update::decode_signature(all_zero.data(), 85, out));
}

}  // namespace
