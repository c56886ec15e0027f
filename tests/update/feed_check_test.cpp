// The feed check against nginx over HTTPS with a test CA: every outcome as one table.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"

namespace {

// Runs qm_update_check against a local HTTPS server and compares its status with the expected one.
// The server starts once for the suite and is shared by its tests, while each test gets its own
// UpdateHook, built from the server's URL and CA file. A test writes a feed with publish, usually
// with a body from latest, and passes the returned URL to the check. Feed files stay in the shared
// root, so a later test can overwrite one by reusing its name.
class InteropUpdateFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qmtest::NginxConfig c;
    // The 301 target is the valid feed that Outcomes publishes for 1.0.6. Following the redirect
    // would therefore give QM_UPDATE_CURRENT, which tells it apart from the expected
    // QM_UPDATE_UNREACHABLE.
    c.extra_server =
        "    location = /r304 { return 304; }\n"
        "    location = /r301 { return 301 /releases/current.json; }\n";
    qmtest::SuiteNginx::start(c);
  }
  static void TearDownTestSuite() { qmtest::SuiteNginx::stop(); }
  void SetUp() override {
    nginx_ = qmtest::SuiteNginx::get();
    QM_REQUIRE(nginx_, "nginx: " + qmtest::SuiteNginx::why());
    unsigned char key[32] = {};
    hook_ = std::make_unique<qmtest::UpdateHook>(nginx_->url("/"), nginx_->ca_file(), key);
    // This runs before each test on the same root; create_directories accepts a folder that
    // already exists.
    std::filesystem::create_directories(nginx_->root() + "/releases");
  }
  // Publishes body at /releases/<name> and returns its URL.
  std::string publish(const std::string& name, const std::string& body) {
    qmtest::write_file(nginx_->root() + "/releases/" + name, body);
    return nginx_->url("/releases/" + name);
  }
  std::string latest(const std::string& version, const std::string& url_tail = "releases/q.deb",
                     const std::string& sha = std::string(64, 'e')) {
    // url_tail has no leading slash because url("/") already ends in one.
    return "{\"schema\":1,\"latest\":{\"version\":\"" + version + "\",\"url\":\"" +
           nginx_->url("/") + url_tail + "\",\"sha256\":\"" + sha + "\",\"size\":10}}";
  }

  qmtest::Nginx* nginx_ = nullptr;
  std::unique_ptr<qmtest::UpdateHook> hook_;
};

TEST_F(InteropUpdateFeed, Outcomes) {
  const std::string core = latest("1.0.7");
  struct Case {
    const char* name;
    std::string url;
    const char* current;
    int want;
  };
  // The publish calls run while this array is built, so the files exist before the first check.
  // Padding with 65536 - core.size() spaces makes a body of exactly 65,536 bytes; one more space
  // must turn the same feed invalid.
  const Case cases[] = {
      {"current", publish("current.json", latest("1.0.6")), "1.0.6", QM_UPDATE_CURRENT},
      {"available", publish("available.json", latest("1.0.10")), "1.0.9", QM_UPDATE_AVAILABLE},
      {"none published", publish("none.json", "{\"schema\":1,\"latest\":null}"), "1.0.6",
       QM_UPDATE_NONE_PUBLISHED},
      {"schema 2", publish("schema2.json", "{\"schema\":2,\"latest\":null}"), "1.0.6",
       QM_UPDATE_INVALID},
      {"version 1.0", publish("short.json", latest("1.0")), "1.0.6", QM_UPDATE_INVALID},
      {"upper-case sha256",
       publish("upper.json", latest("1.0.7", "releases/q.deb", std::string(64, 'E'))), "1.0.6",
       QM_UPDATE_INVALID},
      {"url with ..", publish("dots.json", latest("1.0.7", "releases/../q.deb")), "1.0.6",
       QM_UPDATE_INVALID},
      {"another host",
       publish("host.json",
               "{\"schema\":1,\"latest\":{\"version\":\"1.0.7\",\"url\":"
               "\"https://example.com/releases/q.deb\",\"sha256\":\"" +
                   std::string(64, 'e') + "\"}}"),
       "1.0.6", QM_UPDATE_INVALID},
      {"65,536 bytes", publish("exact.json", core + std::string(65536 - core.size(), ' ')), "1.0.6",
       QM_UPDATE_AVAILABLE},
      {"65,537 bytes", publish("over.json", core + std::string(65537 - core.size(), ' ')), "1.0.6",
       QM_UPDATE_INVALID},
      {"a megabyte", publish("huge.json", core + std::string(1 << 20, ' ')), "1.0.6",
       QM_UPDATE_INVALID},
      {"not https", "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/releases/none.json",
       "1.0.6", QM_UPDATE_INVALID},
      {"404", nginx_->url("/releases/missing.json"), "1.0.6", QM_UPDATE_UNREACHABLE},
      {"304", nginx_->url("/r304"), "1.0.6", QM_UPDATE_UNREACHABLE},
      {"301 not followed", nginx_->url("/r301"), "1.0.6", QM_UPDATE_UNREACHABLE},
      {"closed port", "https://127.0.0.1:" + std::to_string(qmtest::free_port()) + "/x.json",
       "1.0.6", QM_UPDATE_UNREACHABLE},
  };
  for (const Case& c : cases) {
    qm_update_release r;
    EXPECT_EQ(qm_update_check(c.url.c_str(), c.current, &r), c.want) << c.name;
  }
  qm_update_release r;
  // This uses the "available" row by its index, so that row must stay second. As numbers 10 is
  // above 9, though as text "1.0.10" sorts before "1.0.9".
  ASSERT_EQ(qm_update_check(cases[1].url.c_str(), "1.0.9", &r), QM_UPDATE_AVAILABLE);
  EXPECT_STREQ(r.version, "1.0.10");
  EXPECT_EQ(std::string(r.url), nginx_->url("/releases/q.deb"));
}

TEST_F(InteropUpdateFeed, UntrustedCertificateIsUnreachable) {
  // With a trusted certificate this feed gives QM_UPDATE_NONE_PUBLISHED, as in the table above.
  const std::string url = publish("none.json", "{\"schema\":1,\"latest\":null}");
  unsigned char key[32] = {};
  // The fixture's hook goes first, so that two hooks never exist at once.
  hook_.reset();
  qmtest::UpdateHook no_ca(nginx_->url("/"), "/etc/ssl/certs/ca-certificates.crt", key);
  EXPECT_EQ(qm_update_check(url.c_str(), "1.0.6", nullptr), QM_UPDATE_UNREACHABLE);
}

}  // namespace
