// The package as a user installs it: `apt-get install ./quaymarten_VERSION_ARCH.deb` puts the
// three programs on PATH and the menu entry where desktops look, all as files of the package,
// and `apt-get remove quaymarten` takes every one of them away again. It installs for real
// (/opt/quaymarten and /usr, as root), so it runs only where no quaymarten is installed, and
// purges what it installed whatever happens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/support.h"
#include "common/update_fixture.h"

namespace {

namespace fs = std::filesystem;

const char* const kPrograms[] = {"quaymarten", "quaymarten-gui", "quaymarten-native-host"};
const std::string kEntry = "/usr/share/applications/quaymarten.desktop";
const std::map<std::string, std::string> kAptEnv = {{"DEBIAN_FRONTEND", "noninteractive"}};

bool lexists(const std::string& p) {
  return fs::symlink_status(p).type() != fs::file_type::not_found;
}

// What the package could have put on this machine.
std::vector<std::string> footprint() {
  std::vector<std::string> found;
  for (const char* p : kPrograms)
    if (lexists(std::string("/usr/bin/") + p)) found.push_back(std::string("/usr/bin/") + p);
  for (const std::string& p : {kEntry, std::string("/opt/quaymarten")})
    if (lexists(p)) found.push_back(p);
  return found;
}

// dpkg's record of the package: "ii " once installed, empty when dpkg knows of none.
std::string package_state() {
  return qmtest::run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", "quaymarten"}).out;
}

// apt-get with no package sources (`sources` holds only an empty sources.list) and no cache
// files written: it knows the given file and what is installed already, so a missing
// dependency fails instead of being fetched.
qmtest::RunResult apt(const std::string& sources, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"apt-get", "-y", "-o", "Dir::Etc::SourceList=" + sources + "/sources.list", "-o",
               "Dir::Etc::SourceParts=" + sources, "-o", "Dir::Cache::pkgcache=", "-o",
               "Dir::Cache::srcpkgcache=", "-o", "DPkg::Lock::Timeout=300"});
  return qmtest::run(args, {}, kAptEnv);
}

class InteropDebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::is_root(), "root");
    for (const char* tool : {"cpack", "apt-get", "dpkg-query", "dpkg-deb", "dpkg-shlibdeps"})
      QM_REQUIRE(!qmtest::which(tool).empty(), tool);
    QM_REQUIRE(footprint().empty() && package_state().empty(), "a machine without quaymarten");
    ASSERT_TRUE(signer_.make(dir_ / "key"));
    fs::create_directories(sources_);
    qmtest::write_file(sources_ + "/sources.list", "");
  }
  void TearDown() override {
    if (touched_ && !package_state().empty()) apt(sources_, {"purge", "quaymarten"});
  }

  qmtest::TempDir dir_;
  const std::string sources_ = dir_ / "apt-sources";
  qmtest::TestSigner signer_;
  bool touched_ = false;
};

TEST_F(InteropDebPackage, AptInstallPutsTheProgramsOnPathAndRemoveLeavesNothing) {
  std::string why;
  const std::string deb = qmtest::cpack_deb(dir_ / "package", signer_.key_file(), "", &why);
  ASSERT_FALSE(deb.empty()) << why;
  // One version: the package's is the one the programs report.
  EXPECT_EQ(qmtest::run({"dpkg-deb", "-f", deb, "Version"}).out, std::string(QM_VERSION) + "\n");

  touched_ = true;
  const qmtest::RunResult in = apt(sources_, {"install", deb});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  ASSERT_EQ(package_state(), "ii ");
  for (const char* p : kPrograms) {
    const std::string link = std::string("/usr/bin/") + p;
    SCOPED_TRACE(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::canonical(link), std::string("/opt/quaymarten/bin/") + p);
    EXPECT_EQ(qmtest::run({"dpkg-query", "-S", link}).out, "quaymarten: " + link + "\n");
  }
  // On the PATH a login shell has, started by name.
  const std::map<std::string, std::string> user = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", dir_ / "home"},
      {"QUAYMARTEN_STATE_DIR", dir_ / "state"},
      {"ASAN_OPTIONS", "detect_leaks=0"}};
  const qmtest::RunResult version =
      qmtest::run({"/bin/sh", "-c", "command -v quaymarten && quaymarten version"}, {}, user);
  EXPECT_EQ(version.out, "/usr/bin/quaymarten\nQuaymarten " QM_VERSION " CLI0\n") << version.err;
  // The menu entry is the installation's own (whose Exec names /opt/quaymarten/bin).
  EXPECT_EQ(qmtest::run({"dpkg-query", "-S", kEntry}).out, "quaymarten: " + kEntry + "\n");
  EXPECT_EQ(fs::canonical(kEntry), "/opt/quaymarten/share/applications/quaymarten.desktop");

  const qmtest::RunResult out = apt(sources_, {"remove", "quaymarten"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(footprint(), std::vector<std::string>{});
  // No configuration files and no scripts: dpkg keeps no record of the package at all.
  EXPECT_EQ(package_state(), "");
}

}  // namespace
