#include "common/update_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/support.h"
#include "update/internal.h"

namespace {

qm_update_settings g_settings;
std::string g_vendor, g_release, g_feed, g_ca;
bool g_active = false;

std::string b64url(const unsigned char* p, size_t n) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = acc << 8 | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace

extern "C" const qm_update_settings* qm_update_test_override(void) {
  return g_active ? &g_settings : nullptr;
}

namespace qmtest {

bool TestSigner::make(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  pem_ = dir + "/update-test-key.pem";
  if (run({which("openssl"), "genpkey", "-algorithm", "ed25519", "-out", pem_}).status != 0)
    return false;
  FILE* f = fopen(pem_.c_str(), "r");
  if (!f) return false;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  size_t len = sizeof pub_;
  const bool ok = k && EVP_PKEY_get_raw_public_key(k, pub_, &len) == 1 && len == 32;
  EVP_PKEY_free(k);
  return ok;
}

std::string TestSigner::sign(const std::string& message) const {
  FILE* f = fopen(pem_.c_str(), "r");
  if (!f) return {};
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      k && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok ? b64url(sig, len) : std::string();
}

UpdateHook::UpdateHook(const std::string& vendor_address, const std::string& ca_file,
                       const unsigned char key[32]) {
  g_vendor = vendor_address;
  g_release = vendor_address + "releases/";
  g_feed = vendor_address + "releases/linux.json";
  g_ca = ca_file;
  g_settings = {};
  g_settings.feed_url = g_feed.c_str();
  g_settings.vendor_address = g_vendor.c_str();
  g_settings.release_address = g_release.c_str();
  g_settings.ca_file = g_ca.empty() ? nullptr : g_ca.c_str();
  memcpy(g_settings.public_key, key, 32);
  g_active = true;
}

UpdateHook::~UpdateHook() { g_active = false; }

std::string update_statement(const std::string& platform, const qm_update_release& r) {
  return "QMUPD1\n" + platform + "\n" + r.version + "\n" + r.sha256 + "\n" +
         std::to_string(r.size) + "\n" + r.url;
}

void sign_release(const TestSigner& signer, const std::string& platform, const std::string& version,
                  const std::string& url, const std::string& artifact_path, qm_update_release* r) {
  *r = {};
  snprintf(r->platform, sizeof r->platform, "%s", platform.c_str());
  snprintf(r->version, sizeof r->version, "%s", version.c_str());
  snprintf(r->url, sizeof r->url, "%s", url.c_str());
  snprintf(r->sha256, sizeof r->sha256, "%s", sha256sum(artifact_path).c_str());
  r->size = std::filesystem::file_size(artifact_path);
  snprintf(r->signature, sizeof r->signature, "%s",
           signer.sign(update_statement(platform, *r)).c_str());
}

std::string feed_json(const qm_update_release* r) {
  if (!r) return "{\"schema\":1,\"latest\":null}";
  return std::string("{\"schema\":1,\"platform\":\"") + r->platform +
         "\",\"latest\":{\"version\":\"" + r->version + "\",\"url\":\"" + r->url +
         "\",\"sha256\":\"" + r->sha256 + "\",\"size\":" + std::to_string(r->size) +
         ",\"signature\":\"" + r->signature + "\",\"published\":\"2026-12-01\"}}";
}

std::string manifest_of(const std::string& root) {
  std::string out;
  for (const std::string& rel : files_under(root)) {
    if (rel == "share/quaymarten/MANIFEST" || rel == "share/quaymarten/MANIFEST.sig") continue;
    struct stat st;
    lstat((root + "/" + rel).c_str(), &st);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out += sha256sum(root + "/" + rel) + " " + mode + " " + rel + "\n";
  }
  return out;
}

void write_tree(const std::string& root, const DebFiles& files) {
  namespace fs = std::filesystem;
  for (const auto& [rel, f] : files) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::error_code ec;
    fs::remove(path, ec);
    if (!f.link_to.empty()) {
      fs::create_symlink(f.link_to, path);
      continue;
    }
    write_file(path, f.data, f.mode);
    chmod(path.c_str(), static_cast<mode_t>(f.mode));
  }
}

bool build_deb(const std::string& work, const std::string& version, const DebFiles& files,
               const TestSigner& signer, const std::string& out_path, const DebFiles& after_signing,
               std::string* why) {
  namespace fs = std::filesystem;
  const std::string pkg = work + "/pkg";
  const std::string prefix = pkg + "/opt/quaymarten";
  std::error_code ec;
  fs::remove_all(pkg, ec);
  fs::create_directories(pkg + "/DEBIAN");
  fs::create_directories(prefix + "/share/quaymarten");
  write_tree(prefix, files);
  const std::string manifest = manifest_of(prefix);
  write_file(prefix + "/share/quaymarten/MANIFEST", manifest);
  write_file(prefix + "/share/quaymarten/MANIFEST.sig", signer.sign(manifest) + "\n");
  write_tree(prefix, after_signing);
  write_file(pkg + "/DEBIAN/control",
             "Package: quaymarten\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                 "Description: test package\n");
  const RunResult r =
      run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", pkg, out_path});
  if (r.status != 0 && why) *why = r.err;
  return r.status == 0;
}

namespace {
std::unique_ptr<Nginx> g_nginx;
std::string g_nginx_why;
}  // namespace

void SuiteNginx::start(const NginxConfig& config) {
  g_nginx = std::make_unique<Nginx>();
  if (!g_nginx->start(config)) {
    g_nginx_why = g_nginx->why();
    g_nginx.reset();
  }
}
void SuiteNginx::stop() { g_nginx.reset(); }
Nginx* SuiteNginx::get() { return g_nginx.get(); }
const std::string& SuiteNginx::why() { return g_nginx_why; }

void UpdateServerTest::SetUp() {
  nginx_ = SuiteNginx::get();
  if (!nginx_) GTEST_SKIP() << "needs nginx: " << SuiteNginx::why();
  ASSERT_TRUE(signer_.make(dir_ / "key"));
  ASSERT_TRUE(other_.make(dir_ / "other"));
  std::filesystem::create_directories(nginx_->root() + "/releases");
}

void UpdateServerTest::require_dpkg() {
  if (which("dpkg-deb").empty()) GTEST_SKIP() << "needs dpkg-deb";
}

std::string UpdateServerTest::gui(const std::string& word) const {
  return "#!/bin/sh\necho " + word + " >> " + (dir_ / "marker") + "\n";
}

void UpdateServerTest::make_prefix() {
  prefix_ = dir_ / "opt/quaymarten";
  write_tree(prefix_,
             {{"bin/quaymarten-gui", {gui("old"), 0755}}, {"share/quaymarten/version", {"1.0.6"}}});
}

std::string UpdateServerTest::installed_version() const {
  return read_file(prefix_ + "/share/quaymarten/version");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace qmtest
