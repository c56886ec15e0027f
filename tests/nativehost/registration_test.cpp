// Manifests for the user's browsers, written into a temporary install prefix and home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/owner_steps.h"
#include "common/support.h"
#include "nativehost/registration.h"

namespace {

namespace fs = std::filesystem;
using qmtest::TempDir;

// Runs the manifest registration against a throwaway prefix and home, then compares the folders,
// bytes and modes left behind. The fixture lays out a prefix with a host program, each test makes
// the browser folders it wants found, and the registration returns how many manifests it wrote.
// Some tests pass the layout in directly; others use entry points that take their folders from the
// running program or the environment, so they set variables or start a child process. The
// identifier checks fix which add-on identifiers are accepted and in what order.
const char kChrome[] = "abcdefghijklmnopabcdefghijklmnop";
// The Chrome identifier reversed: also 32 letters from a to p, yet different, so an origin shows
// which of the two it came from.
const char kEdge[] = "ponmlkjihgfedcbaponmlkjihgfedcba";
const char kFirefox[] = "quaymarten@example.org";

// Every file and folder below `root`, relative and sorted; folders end with '/'.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

// A failed stat is reported but does not stop the test; the caller then gets a zeroed struct.
struct stat stat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The manifest's members as Python's JSON reader sees them, one "key=value" per line.
std::string members(const std::string& path) {
  // A second, independent parser shows that the manifest is valid JSON. Keys are sorted, so the
  // result does not depend on member order, and json.dumps keeps the quotes around string values.
  auto r = qmtest::run({"/usr/bin/python3", "-c",
                        "import json,sys\n"
                        "d=json.load(open(sys.argv[1]))\n"
                        "for k in sorted(d): print(k+'='+json.dumps(d[k]))",
                        path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = t / "prefix";
    home = t / "home";
    fs::create_directories(prefix + "/share/quaymarten");
    fs::create_directories(prefix + "/bin");
    // The registration writes nothing when this program is absent, so every fixture test starts
    // with it in place.
    qmtest::write_file(host(), "#!/bin/sh\n", 0755);
    fs::create_directories(home);
  }
  std::string host() const { return prefix + "/bin/quaymarten-native-host"; }
  // The layout only borrows the character pointers of prefix and home, which outlive the call. A
  // null config_home makes the registration look in .config below home.
  int register_all(const char* chrome = kChrome, const char* edge = kEdge,
                   const char* firefox = kFirefox, const char* config_home = nullptr) {
    qm_nh_layout layout{prefix.c_str(), home.c_str(), config_home, {chrome, edge, firefox}};
    return qm_nh_register_all_in(&layout);
  }
  // The origins text brings its own leading line break for each entry, so the closing bracket's
  // line break is added here.
  std::string chromium_manifest(const std::string& origins) const {
    return "{\n  \"name\": \"com.quaymarten.native_host\",\n"
           "  \"description\": \"Quaymarten native messaging host\",\n"
           "  \"path\": \"" + host() + "\",\n  \"type\": \"stdio\",\n"
           "  \"allowed_origins\": [" + origins + "\n  ]\n}\n";
  }
  // Every entry but the first needs first = false, which puts the comma before the line break:
  // origin(a) + origin(b, false) gives two lines with one comma between them.
  static std::string origin(const char* id, bool first = true) {
    return std::string(first ? "" : ",") + "\n    \"chrome-extension://" + id + "/\"";
  }
  TempDir t;
  std::string prefix, home;
};

TEST_F(Registration, OnlyInstalledBrowsersGetAManifest) {
  fs::create_directories(home + "/.config/google-chrome");
  fs::create_directories(home + "/.mozilla");
  // With this mask a file created as 0644 would end up 0600, so the mode checks below fail if the
  // mode is left to creation alone.
  mode_t old = umask(077);  // the manifests are 0644 whatever the umask
  int written = register_all();
  // The mask belongs to the whole process, so it is put back before any check can end the test.
  umask(old);
  EXPECT_EQ(written, 2);
  // Comparing the whole tree also catches leftover temporary files and folders made for browsers
  // that are not there.
  EXPECT_EQ(tree(home), (std::vector<std::string>{
                            ".config/", ".config/google-chrome/",
                            ".config/google-chrome/NativeMessagingHosts/",
                            ".config/google-chrome/NativeMessagingHosts/com.quaymarten.native_host.json",
                            ".mozilla/", ".mozilla/native-messaging-hosts/",
                            ".mozilla/native-messaging-hosts/com.quaymarten.native_host.json"}));
  std::string chrome = home + "/.config/google-chrome/NativeMessagingHosts/com.quaymarten.native_host.json";
  std::string firefox = home + "/.mozilla/native-messaging-hosts/com.quaymarten.native_host.json";
  // Pretty-printed, '/' written as it is.
  EXPECT_EQ(qmtest::read_file(chrome), chromium_manifest(origin(kChrome)));
  EXPECT_EQ(members(chrome),
            "allowed_origins=[\"chrome-extension://" + std::string(kChrome) + "/\"]\n"
            "description=\"Quaymarten native messaging host\"\n"
            "name=\"com.quaymarten.native_host\"\npath=\"" + host() + "\"\ntype=\"stdio\"\n");
  EXPECT_EQ(members(firefox),
            "allowed_extensions=[\"quaymarten@example.org\"]\n"
            "description=\"Quaymarten native messaging host\"\n"
            "name=\"com.quaymarten.native_host\"\npath=\"" + host() + "\"\ntype=\"stdio\"\n");
  // The mask 07777 takes in the setuid, setgid and sticky bits as well as the permissions.
  EXPECT_EQ(stat_of(chrome).st_mode & 07777, 0644u);
  EXPECT_EQ(stat_of(firefox).st_mode & 07777, 0644u);
}

TEST_F(Registration, ReplacesAtomically) {
  std::string hosts = home + "/.config/chromium/NativeMessagingHosts";
  std::string manifest = hosts + "/com.quaymarten.native_host.json";
  fs::create_directories(hosts);
  qmtest::write_file(manifest, "{\"old\":true}", 0600);
  ino_t before = stat_of(manifest).st_ino;
  EXPECT_EQ(register_all(), 1);
  struct stat after = stat_of(manifest);
  // A different inode means a new file took over the name. Writing into the old file would keep
  // the inode, and a browser reading at that moment could see half a manifest.
  EXPECT_NE(after.st_ino, before);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(qmtest::read_file(manifest), chromium_manifest(origin(kChrome)));
  // The new file must not leave a temporary name beside the manifest.
  EXPECT_EQ(qmtest::dir_entries(hosts), std::set<std::string>{"com.quaymarten.native_host.json"});
}

TEST_F(Registration, IdentifierRules) {
  // Five Chromium-family folders and the Firefox one below make six possible manifests, the
  // highest count in the table.
  for (const char* b : {"google-chrome", "chromium", "BraveSoftware/Brave-Browser", "vivaldi",
                        "microsoft-edge"})
    fs::create_directories(home + "/.config/" + b);
  fs::create_directories(home + "/.mozilla");
  std::string edge = home + "/.config/microsoft-edge/NativeMessagingHosts/com.quaymarten.native_host.json";
  struct Case {
    const char* name;
    std::string chrome, edge, firefox;
    // A bad Chrome identifier costs the four Chromium-family folders other than Edge's, leaving
    // Edge and Firefox: 6 - 4 = 2. A missing Edge identifier costs nothing, because Edge accepts
    // the Chrome one as well.
    int written;
    std::string edge_origins;  // empty: no Edge manifest
  } cases[] = {
      {"both valid", kChrome, kEdge, kFirefox, 6, origin(kEdge) + origin(kChrome, false)},
      {"chrome of 31", std::string(kChrome).substr(1), kEdge, kFirefox, 2, origin(kEdge)},
      {"chrome with q", "qbcdefghijklmnopabcdefghijklmnop", kEdge, kFirefox, 2, origin(kEdge)},
      {"equal ids", kChrome, kChrome, kFirefox, 6, origin(kChrome)},
      {"edge missing", kChrome, "", kFirefox, 6, origin(kChrome)},
      {"no ids at all", "", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    // Each case starts without the manifests of the one before; otherwise an old file could
    // satisfy the checks.
    fs::remove_all(home + "/.mozilla/native-messaging-hosts");
    for (const auto& e : fs::directory_iterator(home + "/.config"))
      fs::remove_all(e.path() / "NativeMessagingHosts");
    // The loop above reaches only direct children of .config, and Brave's folder lies one level
    // deeper.
    fs::remove_all(home + "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts");
    EXPECT_EQ(register_all(c.chrome.c_str(), c.edge.c_str(), c.firefox.c_str()), c.written) << c.name;
    if (c.edge_origins.empty()) {
      EXPECT_FALSE(fs::exists(edge)) << c.name;
    } else {
      EXPECT_EQ(qmtest::read_file(edge), chromium_manifest(c.edge_origins)) << c.name;
    }
    // Every Chromium-family folder but Edge's follows the Chrome identifier alone.
    bool chrome_ok = qm_nh_store_id_valid(c.chrome.c_str());
    EXPECT_EQ(fs::exists(home + "/.config/vivaldi/NativeMessagingHosts"), chrome_ok) << c.name;
  }
}

TEST_F(Registration, ConfigHomeAndMissingHost) {
  std::string config = t / "xdg";
  fs::create_directories(config + "/chromium");
  fs::create_directories(home + "/.config/chromium");
  // Both config folders hold a chromium folder, so a count of 1 shows that the given config home
  // replaces the one below home and is not searched in addition to it.
  EXPECT_EQ(register_all(kChrome, kEdge, kFirefox, config.c_str()), 1);
  EXPECT_TRUE(fs::exists(config + "/chromium/NativeMessagingHosts/com.quaymarten.native_host.json"));
  EXPECT_FALSE(fs::exists(home + "/.config/chromium/NativeMessagingHosts"));
  // Without the host program in the prefix nothing is written.
  fs::remove_all(config + "/chromium/NativeMessagingHosts");
  // The hosts folder from the first call is already gone, so finding none afterwards proves that
  // the second call made none.
  fs::remove(host());
  EXPECT_EQ(register_all(kChrome, kEdge, kFirefox, config.c_str()), 0);
  EXPECT_FALSE(fs::exists(config + "/chromium/NativeMessagingHosts"));
}

TEST(RegistrationIds, StoreIdentifierRule) {
  EXPECT_TRUE(qm_nh_store_id_valid(kChrome));
  // One letter short, one letter too many, a capital letter and null: the rule is exactly 32
  // letters from a to p.
  EXPECT_FALSE(qm_nh_store_id_valid("abcdefghijklmnopabcdefghijklmno"));
  EXPECT_FALSE(qm_nh_store_id_valid("abcdefghijklmnopabcdefghijklmnopa"));
  EXPECT_FALSE(qm_nh_store_id_valid("Abcdefghijklmnopabcdefghijklmnop"));
  EXPECT_FALSE(qm_nh_store_id_valid(nullptr));
  // Two slots are enough: Edge's own identifier and the Chrome one are the most that can be
  // listed.
  const char* out[2] = {};
  EXPECT_EQ(qm_nh_allowed_ids(false, kChrome, kEdge, out), 1);
  EXPECT_STREQ(out[0], kChrome);
  // For Edge its own identifier comes first and Chrome's second. An invalid one is dropped and an
  // equal one is listed once, so both of those cases return 1.
  EXPECT_EQ(qm_nh_allowed_ids(true, kChrome, kEdge, out), 2);
  EXPECT_STREQ(out[0], kEdge);
  EXPECT_STREQ(out[1], kChrome);
  EXPECT_EQ(qm_nh_allowed_ids(true, "x", kEdge, out), 1);
  EXPECT_EQ(qm_nh_allowed_ids(true, kChrome, kChrome, out), 1);
  // Without the Edge flag, a valid Edge identifier does not stand in for a missing Chrome one.
  EXPECT_EQ(qm_nh_allowed_ids(false, nullptr, kEdge, out), 0);
}

// The public entry finds the prefix from the running program: this suite, copied into
// <prefix>/bin and run with the layout's HOME, reports what it found and wrote.
class RegistrationInstalled : public Registration {};

TEST_F(RegistrationInstalled, OnlyFromAnInstalledLayout) {
  // The child process runs this same test through the filter. It must report and return here, or
  // it would go on to start children of its own.
  if (getenv("QM_NH_REGISTER_CHILD")) {
    // This text is what gets printed when no prefix is found, so the buffer has to be left as it
    // is in that case.
    char found[4096] = "none";
    qm_nh_install_prefix(found, sizeof found);
    printf("prefix=%s written=%d\n", found, qm_native_host_register_all());
    return;
  }
  fs::create_directories(home + "/.config/chromium");
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string copy = prefix + "/bin/qm-registration-child";
  fs::copy_file(self, copy);
  std::map<std::string, std::string> env = {
      {"HOME", home}, {"XDG_CONFIG_HOME", ""}, {"QM_NH_REGISTER_CHILD", "1"}};
  // Cuts the report line out of the test runner's own output. If there is none, the whole output
  // is returned, so a failed check shows what the child printed.
  auto report = [&](const std::string& program) {
    auto r = qmtest::run({program, "--gtest_filter=RegistrationInstalled.*"}, {}, env);
    size_t at = r.out.find("prefix=");
    return at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
  };
  // Where the suite was built is no installed layout.
  EXPECT_EQ(report(self), "prefix=none written=0");
  // <prefix>/bin beside <prefix>/share/quaymarten is. The build's add-on identifiers decide
  // what is written; without them no manifest can name its add-on.
  std::string installed = report(copy);
  EXPECT_EQ(installed.substr(0, installed.find(' ')), "prefix=" + prefix);
  // Only a chromium folder exists in this home, so the child can write one manifest at most.
  bool built_ids = installed == "prefix=" + prefix + " written=1";
  EXPECT_TRUE(built_ids || installed == "prefix=" + prefix + " written=0") << installed;
  EXPECT_EQ(fs::exists(home + "/.config/chromium/NativeMessagingHosts"), built_ids);
  // Without share/quaymarten it is not.
  fs::remove_all(prefix + "/share");
  // Clears what the earlier run may have written, so that the last check speaks for the run
  // without share/quaymarten.
  fs::remove_all(home + "/.config/chromium/NativeMessagingHosts");
  EXPECT_EQ(report(copy), "prefix=none written=0");
  EXPECT_FALSE(fs::exists(home + "/.config/chromium/NativeMessagingHosts"));
}

// As root, manifests go only into browser folders of root's own: a browser folder of another
// user's (nobody), or one that root's link leads into, gets nothing; and root run with that
// user's HOME does not even look there.
TEST_F(Registration, AsRootOnlyBrowserFoldersOfRootsOwnGetAManifest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folders";
  constexpr uid_t kNobody = 65534;
  fs::create_directories(home + "/.config/BraveSoftware/Brave-Browser");
  fs::create_directories(home + "/.config/google-chrome");
  // Only the folder itself changes owner; .config above it stays root's, so the refusal has to
  // come from the browser folder's own owner.
  ASSERT_EQ(chown((home + "/.config/google-chrome").c_str(), kNobody, kNobody), 0);
  fs::create_directories(t / "their-chromium");
  ASSERT_EQ(chown((t / "their-chromium").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink(t / "their-chromium", home + "/.config/chromium");
  // Three browser folders can be found, but google-chrome is nobody's and chromium is a link to a
  // folder of nobody's, which leaves Brave.
  EXPECT_EQ(register_all(), 1);
  EXPECT_TRUE(fs::exists(home +
                         "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/"
                         "com.quaymarten.native_host.json"));
  // Empty means that not even the NativeMessagingHosts folder was made before the refusal.
  EXPECT_TRUE(fs::is_empty(home + "/.config/google-chrome"));
  EXPECT_TRUE(fs::is_empty(t / "their-chromium"));
  // Nor one that a user's link, root's link in a user's folder or ".." after a user's link
  // leads to: the browser's folder is reached under the path rules.
  qmtest::OwnerSteps steps(t / "steps");
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(qm_nh_write_into(c.folder.c_str(), 1, prefix.c_str()));
  }
  EXPECT_TRUE(steps.untouched());

  const char* old_home = getenv("HOME");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  const std::string theirs = t / "their-home";
  fs::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  setenv("HOME", theirs.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (theirs + "/.config").c_str(), 1);
  char root[4096];
  for (size_t browser : {size_t{0}, size_t{5}}) {
    ASSERT_TRUE(qm_nh_browser_root(browser, root, sizeof root));
    // Searching backwards from position 0 can match only at the start, so npos means the path does
    // not begin with the other user's home.
    EXPECT_EQ(std::string(root).rfind(theirs, 0), std::string::npos) << root;
  }
  unsetenv("XDG_CONFIG_HOME");
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(Registration, DisconnectAndTheFolderGrants) {
  std::string hosts = home + "/.config/chromium/NativeMessagingHosts";
  fs::create_directories(home + "/.config/chromium");
  EXPECT_EQ(register_all(), 1);
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  // The functions below take no layout and find the browser folders through the environment, so
  // HOME has to point at the fixture's home.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  char root[4096];
  // Browsers are chosen by index: 1 is Chromium, 5 is Firefox, and 6 is past the end and refused.
  EXPECT_TRUE(qm_nh_browser_root(1, root, sizeof root));
  EXPECT_EQ(std::string(root), home + "/.config/chromium");
  EXPECT_TRUE(qm_nh_browser_root(5, root, sizeof root));
  EXPECT_EQ(std::string(root), home + "/.mozilla");
  EXPECT_FALSE(qm_nh_browser_root(6, root, sizeof root));
  EXPECT_TRUE(qm_native_host_disconnect(1));
  EXPECT_FALSE(fs::exists(hosts + "/com.quaymarten.native_host.json"));
  // Disconnecting succeeds when the manifest is already gone, so repeating it does no harm; only
  // the index out of range fails.
  EXPECT_TRUE(qm_native_host_disconnect(1));  // nothing left to remove
  EXPECT_FALSE(qm_native_host_disconnect(6));
  // The browser folder is still there, so the refusal is not for want of a browser; the suite
  // itself runs outside an installed prefix.
  EXPECT_FALSE(qm_native_host_connect(1));
  EXPECT_EQ(qm_native_host_refresh_bookmarks(), 0);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

}  // namespace
