// Artifact download from nginx: the signed file verifies; a longer, altered or unreachable one
// leaves nothing behind; the working area must be private; progress arrives in steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "platform/path_rules.h"

namespace {

namespace fs = std::filesystem;

class InteropUpdateDownload : public qmtest::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hook_ = std::make_unique<qmtest::UpdateHook>(nginx_->url("/"), nginx_->ca_file(),
                                                 signer_.public_key());
  }
  // Serves data as releases/<name> and returns a release signed over `signed_data`.
  qm_update_release serve(const std::string& name, const std::string& data,
                          const std::string& signed_data) {
    const std::string local = dir_ / ("signed-" + name);
    qmtest::write_file(local, signed_data);
    qmtest::write_file(nginx_->root() + "/releases/" + name, data);
    qm_update_release r;
    qmtest::sign_release(signer_, "linux", "1.0.7", nginx_->url("/releases/" + name), local, &r);
    return r;
  }
  std::string base() const { return dir_ / "state"; }
  int download(const qm_update_release& r, char* path, size_t size = 4096,
               qm_update_progress_fn progress = nullptr, void* ctx = nullptr) {
    return qm_update_download(&r, "1.0.6", "linux", base().c_str(), progress, ctx, path, size);
  }

  std::unique_ptr<qmtest::UpdateHook> hook_;
};

TEST_F(InteropUpdateDownload, ExactFileVerifies) {
  const std::string data = qmtest::random_bytes(200000, 1);
  const qm_update_release r = serve("good.deb", data, data);
  char path[4096] = "x";
  ASSERT_EQ(download(r, path), 0);
  const std::string want =
      base() + "/updates/install-" + std::to_string(getpid()) + "-0/artifact.deb";
  EXPECT_EQ(std::string(path), want);
  EXPECT_EQ(qmtest::read_file(path), data);
  struct stat st;
  ASSERT_EQ(stat((base() + "/updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second attempt takes the next free folder.
  char second[4096];
  ASSERT_EQ(download(r, second), 0);
  EXPECT_NE(std::string(second).find("-1/artifact.deb"), std::string::npos);
  EXPECT_EQ(qm_update_verify_file(&r, "1.0.6", "linux", path), 0);
}

TEST_F(InteropUpdateDownload, RefusedDownloadsLeaveNothing) {
  const std::string data = qmtest::random_bytes(100000, 2);
  std::string altered = data;
  altered[5000] ^= 1;
  struct Case {
    const char* name;
    qm_update_release r;
    int want;
  };
  qm_update_release missing = serve("gone.deb", data, data);
  fs::remove(nginx_->root() + "/releases/gone.deb");
  // An error page longer than the signed size is still a failed fetch, not a long artifact.
  qm_update_release tiny_missing = serve("tiny.deb", "12345", "12345");
  fs::remove(nginx_->root() + "/releases/tiny.deb");
  const Case cases[] = {
      {"one byte over the signed size", serve("long.deb", data + "x", data), 1},
      {"right size, other digest", serve("altered.deb", altered, data), 1},
      {"shorter than signed", serve("short.deb", data.substr(1), data), 1},
      {"404", missing, 2},
      {"404 page longer than the signed size", tiny_missing, 2},
  };
  for (const Case& c : cases) {
    char path[4096] = "x";
    EXPECT_EQ(download(c.r, path), c.want) << c.name;
    EXPECT_STREQ(path, "") << c.name;
    EXPECT_TRUE(qmtest::dir_entries(base() + "/updates").empty()) << c.name;
  }
  // Not newer than the running version: refused before anything is fetched.
  const qm_update_release r = serve("good.deb", data, data);
  char path[4096];
  EXPECT_EQ(
      qm_update_download(&r, "1.0.7", "linux", base().c_str(), nullptr, nullptr, path, sizeof path),
      1);
  EXPECT_EQ(
      qm_update_download(&r, "1.0.6", "macos", base().c_str(), nullptr, nullptr, path, sizeof path),
      1);
  EXPECT_EQ(download(r, path, 20), 3) << "path does not fit";
  EXPECT_EQ(download(r, nullptr, 0), 3);
  EXPECT_EQ(
      qm_update_download(&r, "1.0.6", "linux", "relative", nullptr, nullptr, path, sizeof path), 3);
  EXPECT_TRUE(qmtest::dir_entries(base() + "/updates").empty());
}

TEST_F(InteropUpdateDownload, WorkingAreaMustBePrivate) {
  const std::string data = qmtest::random_bytes(1000, 3);
  const qm_update_release r = serve("small.deb", data, data);
  char path[4096];
  // A base that is a link to a directory.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(qm_update_download(&r, "1.0.6", "linux", (dir_ / "link").c_str(), nullptr, nullptr,
                               path, sizeof path),
            3);
  // A group-writable base.
  fs::create_directories(dir_ / "shared");
  chmod((dir_ / "shared").c_str(), 0770);
  EXPECT_EQ(qm_update_download(&r, "1.0.6", "linux", (dir_ / "shared").c_str(), nullptr, nullptr,
                               path, sizeof path),
            3);
  // A group-writable updates folder below a good base.
  fs::create_directories(dir_ / "b2/updates");
  chmod((dir_ / "b2").c_str(), 0700);
  chmod((dir_ / "b2/updates").c_str(), 0720);
  EXPECT_EQ(qm_update_download(&r, "1.0.6", "linux", (dir_ / "b2").c_str(), nullptr, nullptr, path,
                               sizeof path),
            3);
  EXPECT_TRUE(qmtest::dir_entries(dir_ / "b2/updates").empty());
  // Missing folders on the way are made private.
  EXPECT_EQ(qm_update_download(&r, "1.0.6", "linux", (dir_ / "a/b/c").c_str(), nullptr, nullptr,
                               path, sizeof path),
            0);
  if (geteuid() == 0) {
    // Below a sticky folder, a missing folder that another user takes just as it was to be made
    // is not entered: the judgement that it would be root's own holds.
    fs::create_directories(dir_ / "sticky");
    chmod((dir_ / "sticky").c_str(), 01777);
    qm_path_set_make_hook([](int at, const char* name) {
      const std::string n = name;
      qmtest::as_user(65534, [at, n] { return std::to_string(mkdirat(at, n.c_str(), 0777)); });
    });
    EXPECT_EQ(qm_update_download(&r, "1.0.6", "linux", (dir_ / "sticky/base/deeper").c_str(),
                                 nullptr, nullptr, path, sizeof path),
              3);
    qm_path_set_make_hook(nullptr);
    EXPECT_TRUE(qmtest::dir_entries(dir_ / "sticky/base").empty());
  }
}

TEST_F(InteropUpdateDownload, ProgressSteps) {
  const std::string data = qmtest::random_bytes(1000000, 4);
  const qm_update_release r = serve("progress.deb", data, data);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto record = [](uint64_t got, uint64_t total, void* ctx) {
    static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(ctx)->push_back({got, total});
  };
  char path[4096];
  ASSERT_EQ(download(r, path, sizeof path, record, &calls), 0);
  ASSERT_FALSE(calls.empty());
  uint64_t last = 0;
  int at_end = 0;
  for (const auto& [got, total] : calls) {
    EXPECT_EQ(total, 1000000u);
    if (got != 1000000u) { EXPECT_GT(got - last, 10000u); }
    if (got == 1000000u) ++at_end;
    last = got;
  }
  EXPECT_EQ(at_end, 1);
  EXPECT_EQ(calls.back().first, 1000000u);
}

}  // namespace
