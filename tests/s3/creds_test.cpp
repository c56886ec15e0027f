// The credentials file, the credentials text, profile names and the store over the fake keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/support.h"
#include "platform/keyring.h"
#include "s3/s3.h"

namespace {

using qmtest::TempDir;
using qmtest::write_file;

// Looks at the whole record byte by byte, so remains of a secret behind a string's terminator
// count as well.
bool zeroed(const qm_s3_creds& c) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
  for (size_t i = 0; i < sizeof c; i++)
    if (p[i]) return false;
  return true;
}

TEST(S3CredsFile, Table) {
  TempDir dir;
  std::string tok2047(2047, 't'), tok2048(2048, 't');
  // Expected results are 0 for loaded and 1 for refused. The two key lines take 14 bytes each and
  // the '#' one more, 29 in all, so the padded comments make files of exactly 4097 and 4096 bytes,
  // either side of the size limit.
  struct Case {
    const char* name;
    std::string text;
    int mode;
    int expect;
    const char* access;  // expected access key when loaded
  } cases[] = {
      {"plain", "access_key=AK\nsecret_key=SK\n", 0600, 0, "AK"},
      {"mode-0640", "access_key=AK\nsecret_key=SK\n", 0640, 1, nullptr},
      {"too-large", "access_key=AK\nsecret_key=SK\n#" + std::string(4097 - 29, 'x'), 0600, 1,
       nullptr},
      {"at-limit", "access_key=AK\nsecret_key=SK\n#" + std::string(4096 - 29, 'x'), 0600, 0,
       "AK"},
      {"crlf-comment-reversed", "# mine\r\nsecret_key=SK\r\n\r\naccess_key=AK2\r\n", 0600, 0,
       "AK2"},
      {"spaces", "access_key = x\nsecret_key=SK\n", 0600, 1, nullptr},
      {"other-name", "access_key=AK\nsecret_key=SK\nregion=x\n", 0600, 1, nullptr},
      {"only-access", "access_key=AK\n", 0600, 1, nullptr},
      {"twice-later-wins", "access_key=A1\naccess_key=A2\nsecret_key=SK\n", 0600, 0, "A2"},
      {"token-2047", "access_key=AK\nsecret_key=SK\nsession_token=" + tok2047 + "\n", 0600, 0,
       "AK"},
      {"token-2048", "access_key=AK\nsecret_key=SK\nsession_token=" + tok2048 + "\n", 0600, 1,
       nullptr},
      {"empty-value", "access_key=\nsecret_key=SK\n", 0600, 1, nullptr},
      {"empty-file", "", 0600, 1, nullptr},
  };
  for (auto& c : cases) {
    std::string p = dir / c.name;
    write_file(p, c.text, c.mode);
    // chmod ignores the umask, so the file has exactly the table's mode when it is loaded.
    chmod(p.c_str(), mode_t(c.mode));
    qm_s3_creds cr;
    // Filled with junk so that the zero check after a refusal passes only if the loader cleared
    // the record itself.
    memset(&cr, 'z', sizeof cr);
    EXPECT_EQ(qm_s3_creds_load_file(p.c_str(), &cr), c.expect) << c.name;
    if (c.expect == 0) {
      EXPECT_STREQ(cr.access_key, c.access) << c.name;
      EXPECT_STREQ(cr.secret_key, "SK") << c.name;
    } else {
      EXPECT_TRUE(zeroed(cr)) << c.name;
    }
    qm_s3_creds_wipe(&cr);
  }
  qm_s3_creds cr;
  EXPECT_EQ(qm_s3_creds_load_file((dir / "missing").c_str(), &cr), 2);
  // "plain" loaded in the table above, so the 2 here comes from the link and not from the file
  // behind it.
  ASSERT_EQ(symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(qm_s3_creds_load_file((dir / "link").c_str(), &cr), 2);
  EXPECT_EQ(qm_s3_creds_load_file(nullptr, &cr), 1);
  // Another owner (the test runs as root: hand the file to nobody).
  if (qmtest::is_root()) {
    // The mode is still 0600 and root can read the file anyway, which leaves the owner as the
    // reason for refusal. This stays after the link check, which needs "plain" to be loadable.
    ASSERT_EQ(chown((dir / "plain").c_str(), 65534, 65534), 0);
    EXPECT_EQ(qm_s3_creds_load_file((dir / "plain").c_str(), &cr), 1);
  }
  std::string tok(2047, 't');
  std::string p = dir / "token-2047";
  // Compares the longest accepted token in full, since a shortened one would still have returned 0
  // in the table.
  ASSERT_EQ(qm_s3_creds_load_file(p.c_str(), &cr), 0);
  EXPECT_EQ(std::string(cr.session_token), tok);
}

TEST(S3CredsText, EncodeDecode) {
  qm_s3_creds c{};
  strcpy(c.access_key, "AK");
  strcpy(c.secret_key, "S/K+");
  char out[2400];
  // The result is the text length without the terminator: 14 bytes for the access line and 16 for
  // the secret line. The token line further down adds 18, giving 48.
  ASSERT_EQ(qm_s3_creds_encode(&c, out, sizeof out), 30u);
  EXPECT_STREQ(out, "access_key=AK\nsecret_key=S/K+\n");
  qm_s3_creds d;
  ASSERT_TRUE(qm_s3_creds_decode(out, strlen(out), &d));
  // Compares whole records, so decoding must also zero the bytes that no value fills, as the
  // initializer of c did.
  EXPECT_EQ(memcmp(&c, &d, sizeof c), 0);
  strcpy(c.session_token, "TOK");
  ASSERT_EQ(qm_s3_creds_encode(&c, out, sizeof out), 48u);
  EXPECT_STREQ(out, "access_key=AK\nsecret_key=S/K+\nsession_token=TOK\n");
  // A final line without "\n" counts; no CR is dropped.
  ASSERT_TRUE(qm_s3_creds_decode("access_key=A\n\nsecret_key=B", 26, &d));
  EXPECT_STREQ(d.secret_key, "B");
  // The file loader accepts CRLF line ends, but here the CR stays part of the value.
  ASSERT_TRUE(qm_s3_creds_decode("access_key=A\nsecret_key=B\r", 26, &d));
  EXPECT_STREQ(d.secret_key, "B\r");
  // Too small: 0 and the buffer wiped.
  char small[20];
  // The text needs 48 bytes and the buffer has 20; the fill shows that the zeros come from the
  // encoder.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(qm_s3_creds_encode(&c, small, sizeof small), 0u);
  for (char ch : small) ASSERT_EQ(ch, 0);
  // A newline inside a value would start a line of its own in the text, so encoding refuses it.
  strcpy(c.session_token, "a\nb");
  EXPECT_EQ(qm_s3_creds_encode(&c, out, sizeof out), 0u);
  qm_s3_creds none{};
  EXPECT_EQ(qm_s3_creds_encode(&none, out, sizeof out), 0u);
  // A name given twice fails decoding (a file may do it); so do a NUL, '#' and spaces.
  const char* bad[] = {"access_key=A\naccess_key=B\nsecret_key=C\n", "# c\naccess_key=A\nsecret_key=B\n",
                       "access_key =A\nsecret_key=B\n", "access_key=A\n", "secret_key=B\n"};
  for (const char* b : bad) {
    memset(&d, 'z', sizeof d);
    EXPECT_FALSE(qm_s3_creds_decode(b, strlen(b), &d)) << b;
    EXPECT_TRUE(zeroed(d)) << b;
  }
  // The length comes from sizeof because strlen would stop at the embedded NUL, after 12 bytes,
  // and the decoder would never see it.
  const char nul[] = "access_key=A\0x\nsecret_key=B\n";
  EXPECT_FALSE(qm_s3_creds_decode(nul, sizeof nul - 1, &d));
}

// A name has 1 to 64 characters. '-' and '.' are accepted inside it but not as the first
// character, and the non-ASCII letter is refused.
TEST(S3Profile, Names) {
  std::string n64(64, 'a'), n65(65, 'a');
  EXPECT_TRUE(qm_s3_profile_valid("work.eu_1"));
  EXPECT_TRUE(qm_s3_profile_valid(n64.c_str()));
  EXPECT_TRUE(qm_s3_profile_valid("x-"));
  for (const char* bad : {"-x", ".x", "", "a b", "a/b", "\xc3\xa9"})
    EXPECT_FALSE(qm_s3_profile_valid(bad)) << bad;
  EXPECT_FALSE(qm_s3_profile_valid(n65.c_str()));
  EXPECT_FALSE(qm_s3_profile_valid(nullptr));
}

// Puts the fake keyring in place for each test and takes it out afterwards. The reset on both
// sides keeps stored items and forced failures from reaching another test.
class S3StoreFake : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::platform::keyring_fake_reset();
    qm_platform_set_keyring(qm::platform::keyring_fake());
  }
  void TearDown() override {
    qm::platform::keyring_fake_reset();
    qm_platform_set_keyring(nullptr);
  }
};

TEST_F(S3StoreFake, SetGetDeleteAndFailures) {
  using qm::platform::keyring_status;
  qm_s3_creds c{}, g{};
  strcpy(c.access_key, "AK");
  strcpy(c.secret_key, "SK");
  EXPECT_TRUE(qm_s3_store_available());
  EXPECT_EQ(qm_s3_store_get(nullptr, "work", &g), QM_S3_STORE_NOT_FOUND);
  EXPECT_EQ(qm_s3_store_set(nullptr, "work", &c), QM_S3_STORE_OK);
  // The item was set with a null service, so finding its label here shows which service name null
  // stands for.
  EXPECT_EQ(qm::platform::keyring_fake_label("com.quaymarten.s3", "work"), "Quaymarten S3 (work)");
  strcpy(c.secret_key, "SK2");
  EXPECT_EQ(qm_s3_store_set(nullptr, "work", &c), QM_S3_STORE_OK);
  ASSERT_EQ(qm_s3_store_get(nullptr, "work", &g), QM_S3_STORE_OK);
  EXPECT_STREQ(g.secret_key, "SK2");
  // The same profile name under another service is a separate item.
  EXPECT_EQ(qm_s3_store_get("other.service", "work", &g), QM_S3_STORE_NOT_FOUND);
  EXPECT_EQ(qm_s3_store_set(nullptr, "-x", &c), QM_S3_STORE_INVALID);
  qm_s3_creds empty{};
  EXPECT_EQ(qm_s3_store_set(nullptr, "work", &empty), QM_S3_STORE_INVALID);
  // Item data that does not decode: invalid, record wiped.
  const auto* fk = qm::platform::keyring_fake();
  // Added directly to the fake, because the store's own set refuses records that do not encode.
  fk->add("com.quaymarten.s3", "junk", "l", "nonsense", 8);
  EXPECT_EQ(qm_s3_store_get(nullptr, "junk", &g), QM_S3_STORE_INVALID);
  EXPECT_TRUE(zeroed(g));
  // Oversized data is reported as a store error, unlike the short undecodable item above, which is
  // invalid.
  std::string big(5000, 'a');
  fk->add("com.quaymarten.s3", "big", "l", big.data(), big.size());
  EXPECT_EQ(qm_s3_store_get(nullptr, "big", &g), QM_S3_STORE_ERROR);
  struct F {
    keyring_status st;
    int expect;
  } fails[] = {{keyring_status::denied, QM_S3_STORE_DENIED},
               {keyring_status::error, QM_S3_STORE_ERROR},
               {keyring_status::unavailable, QM_S3_STORE_UNAVAILABLE}};
  // A forced status holds until the next one is set, so all three calls meet it. "unavailable"
  // must stay last in the table, as the availability check after the loop relies on it.
  for (auto& f : fails) {
    qm::platform::keyring_fake_fail(f.st);
    EXPECT_EQ(qm_s3_store_get(nullptr, "work", &g), f.expect);
    EXPECT_EQ(qm_s3_store_set(nullptr, "work", &c), f.expect);
    EXPECT_EQ(qm_s3_store_delete(nullptr, "work"), f.expect);
  }
  EXPECT_FALSE(qm_s3_store_available());
  qm::platform::keyring_fake_fail(keyring_status::ok);
  // Succeeds only if the item outlived the failed deletes in the loop; the second delete then
  // finds nothing.
  EXPECT_EQ(qm_s3_store_delete(nullptr, "work"), QM_S3_STORE_OK);
  EXPECT_EQ(qm_s3_store_delete(nullptr, "work"), QM_S3_STORE_NOT_FOUND);
  EXPECT_EQ(qm_s3_store_get(nullptr, "work", &g), QM_S3_STORE_NOT_FOUND);
}

}  // namespace
