// Profiles in a real Secret Service (gnome-keyring on a private session bus), and the store's
// answer where no session bus exists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/keyring.h"
#include "common/support.h"
#include "platform/keyring.h"
#include "s3/s3.h"

namespace {

TEST(InteropKeyring, SetReplaceGetDelete) {
  qmtest::KeyringSession ks;
  QM_REQUIRE(ks.start(), ks.why());
  setenv("DBUS_SESSION_BUS_ADDRESS", ks.bus_address().c_str(), 1);
  qm_platform_set_keyring(nullptr);
  ASSERT_TRUE(qm_s3_store_available());
  qm_s3_creds c{}, g{};
  strcpy(c.access_key, "AKIA1");
  strcpy(c.secret_key, "secret/1");
  ASSERT_EQ(qm_s3_store_set(nullptr, "work", &c), QM_S3_STORE_OK);
  auto s = qmtest::run({qmtest::which("secret-tool"), "search", "--all", "service",
                        "com.quaymarten.s3", "account", "work"},
                       {}, ks.env());
  EXPECT_NE(s.out.find("label = Quaymarten S3 (work)"), std::string::npos) << s.out << s.err;
  EXPECT_NE(s.out.find("secret = access_key=AKIA1\nsecret_key=secret/1\n"), std::string::npos);
  // A second set replaces only the data: still one item, same label.
  strcpy(c.secret_key, "secret/2");
  strcpy(c.session_token, "tok");
  ASSERT_EQ(qm_s3_store_set(nullptr, "work", &c), QM_S3_STORE_OK);
  s = qmtest::run({qmtest::which("secret-tool"), "search", "--all", "service",
                   "com.quaymarten.s3", "account", "work"},
                  {}, ks.env());
  EXPECT_EQ(s.out.find("label = ", s.out.find("label = ") + 1), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("label = Quaymarten S3 (work)"), std::string::npos);
  ASSERT_EQ(qm_s3_store_get(nullptr, "work", &g), QM_S3_STORE_OK);
  EXPECT_STREQ(g.access_key, "AKIA1");
  EXPECT_STREQ(g.secret_key, "secret/2");
  EXPECT_STREQ(g.session_token, "tok");
  // An item stored by another tool under the same attributes is found.
  auto st = qmtest::run({qmtest::which("secret-tool"), "store", "--label=x", "service", "svc2",
                         "account", "home"},
                        "access_key=A\nsecret_key=B\n", ks.env());
  ASSERT_EQ(st.status, 0) << st.err;
  ASSERT_EQ(qm_s3_store_get("svc2", "home", &g), QM_S3_STORE_OK);
  EXPECT_STREQ(g.secret_key, "B");
  EXPECT_EQ(qm_s3_store_delete(nullptr, "work"), QM_S3_STORE_OK);
  EXPECT_EQ(qm_s3_store_get(nullptr, "work", &g), QM_S3_STORE_NOT_FOUND);
  EXPECT_EQ(qm_s3_store_delete(nullptr, "work"), QM_S3_STORE_NOT_FOUND);
  ASSERT_EQ(qm_s3_store_set(nullptr, "work", &c), QM_S3_STORE_OK);
  // A locked collection refuses without a prompt: denied.
  auto lock = qmtest::run({qmtest::which("dbus-send"), "--session", "--print-reply",
                           "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"},
                          {}, ks.env());
  ASSERT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(qm_s3_store_get(nullptr, "work", &g), QM_S3_STORE_DENIED);
  EXPECT_EQ(qm_s3_store_set(nullptr, "work", &c), QM_S3_STORE_DENIED);
  EXPECT_EQ(qm_s3_store_set(nullptr, "fresh", &c), QM_S3_STORE_DENIED);
  EXPECT_EQ(qm_s3_store_delete(nullptr, "work"), QM_S3_STORE_DENIED);
  qm_s3_creds_wipe(&g);
}

// Without a session bus every store call is unavailable; checked in a child so that this
// process's bus connection (if any) plays no part.
TEST(S3StoreNoBus, Unavailable) {
  qmtest::TempDir rt;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        qm_platform_set_keyring(nullptr);
        qm_s3_creds c{};
        strcpy(c.access_key, "A");
        strcpy(c.secret_key, "B");
        int bad = 0;
        if (qm_s3_store_available()) bad |= 1;
        if (qm_s3_store_get(nullptr, "work", &c) != QM_S3_STORE_UNAVAILABLE) bad |= 2;
        strcpy(c.access_key, "A");
        strcpy(c.secret_key, "B");
        if (qm_s3_store_set(nullptr, "work", &c) != QM_S3_STORE_UNAVAILABLE) bad |= 4;
        if (qm_s3_store_delete(nullptr, "work") != QM_S3_STORE_UNAVAILABLE) bad |= 8;
        exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
