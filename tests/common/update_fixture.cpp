/*
 * Gives update tests a vendor of their own: keys, signed packages and feeds served by nginx, and
 * updater settings that are offered while an UpdateHook lives. CliUpdateTest::publish() packs and
 * signs a tree with build_deb(), describes the package with sign_release() and writes the
 * feed_json() text where nginx serves it. update() then runs the installed program, passing
 * address, CA and key in the environment variables that UpdateHook::from_environment() reads. The
 * hook's state is shared by the whole process, so hooks must not overlap. SuiteNginx::start() has
 * to come before a test's SetUp(), which skips without a server.
 */
#include "common/update_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/support.h"
#include "update/internal.h"

namespace {

// Its text fields are pointers into the strings below, so whoever assigns one of those strings
// must take c_str() again.
qm_update_settings g_settings;
constexpr char kBuildHelper[] = QM_BINARY_DIR "/bin/quaymarten";
std::string g_vendor, g_release, g_feed, g_ca, g_own, g_helper = kBuildHelper;
// Installer wait, window up, check limit and stay up, in seconds. Kept apart from g_settings so
// that values given before a hook is made survive its constructor.
uint32_t g_limits[4] = {};
bool g_active = false;

}  // namespace

extern "C" const qm_update_settings* qm_update_test_override(void) {
  return g_active ? &g_settings : nullptr;
}

namespace qmtest {

std::string sign_script() { return std::string(QM_SOURCE_DIR) + "/tools/release/sign"; }

// Has openssl write a fresh Ed25519 key to a file, which the signing script later reads, and loads
// it back just to extract the 32 raw public bytes that a hook needs. False when the key cannot be
// made or read.
bool TestSigner::make(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  dir_ = dir;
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

namespace {

// The script's one output line without its line feed, or empty when it failed.
std::string signature_of(const std::vector<std::string>& argv) {
  // Success needs exit status 0 and exactly 86 characters with a line feed; anything else fails
  // the current test and gives an empty signature.
  const RunResult r = run(argv);
  if (r.status != 0 || r.out.size() != 87 || r.out.back() != '\n') {
    ADD_FAILURE() << "tools/release/sign failed: " << r.err;
    return {};
  }
  return r.out.substr(0, 86);
}

}  // namespace

std::string TestSigner::sign(const std::string& message) const {
  std::string path = dir_ + "/message.XXXXXX";
  // The script takes a file, so the message goes through a temporary one; mkstemp() replaces the X
  // characters in path itself, which names the file from here on.
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  write_file(path, message);
  const std::string sig = signature_of({sign_script(), pem_, "file", path});
  unlink(path.c_str());
  return sig;
}

std::string TestSigner::sign_statement(const std::string& platform,
                                       const qm_update_release& r) const {
  // Covers version, digest, size and address as they stand in r, so these must be filled in first;
  // r.signature is not read.
  return signature_of({sign_script(), pem_, "statement", platform, r.version, r.sha256,
                       std::to_string(r.size), r.url});
}

bool TestSigner::sign_tree(const std::string& root, std::string* why) const {
  const RunResult r = run({sign_script(), pem_, "manifest", root});
  if (r.status != 0 && why) *why = r.err;
  return r.status == 0;
}

UpdateHook::UpdateHook(const std::string& vendor_address, const std::string& ca_file,
                       const unsigned char key[32]) {
  // Strings first, then the pointers to them. The address must end in a slash, because releases/
  // is appended directly.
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
  // Helper, own base and limits come from the globals, so calls to their setters before this
  // constructor still count. Empty text becomes null.
  g_settings.helper = g_helper.empty() ? nullptr : g_helper.c_str();
  g_settings.own_base = g_own.empty() ? nullptr : g_own.c_str();
  g_settings.installer_wait_s = g_limits[0];
  g_settings.window_up_s = g_limits[1];
  g_settings.check_limit_ms = g_limits[2] * 1000;
  g_settings.stay_up_s = g_limits[3];
  g_active = true;
}

void UpdateHook::limits(uint32_t wait_s, uint32_t up_s, uint32_t check_s, uint32_t stay_s) {
  const uint32_t given[] = {wait_s, up_s, check_s, stay_s};
  for (int i = 0; i < 4; ++i) g_limits[i] = given[i];
  g_settings.installer_wait_s = wait_s;
  g_settings.window_up_s = up_s;
  g_settings.check_limit_ms = check_s * 1000;
  g_settings.stay_up_s = stay_s;
}

void UpdateHook::limits(const std::string& spec) {
  uint32_t v[4] = {};
  size_t at = 0;
  // Reads up to four comma-separated numbers; blank or absent ones stay 0. For 5,,2 the offsets
  // are 0, 2 and 3, which gives 5, 0, 2, 0. An offset equal to the size is allowed: it points at
  // the terminating zero, as after a trailing comma.
  for (int i = 0; i < 4 && at <= spec.size(); ++i) {
    v[i] = static_cast<uint32_t>(strtoul(spec.c_str() + at, nullptr, 10));
    const size_t comma = spec.find(',', at);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  limits(v[0], v[1], v[2], v[3]);
}

void UpdateHook::helper(const std::string& program) {
  g_helper = program;
  g_settings.helper = g_helper.empty() ? nullptr : g_helper.c_str();
}

void UpdateHook::own_base(const std::string& dir) {
  g_own = dir;
  g_settings.own_base = g_own.empty() ? nullptr : g_own.c_str();
}

std::unique_ptr<UpdateHook> UpdateHook::from_environment() {
  const char* vendor = getenv("QM_TEST_UPDATE_VENDOR");
  const char* ca = getenv("QM_TEST_UPDATE_CA");
  const char* hex = getenv("QM_TEST_UPDATE_KEY");
  // The address and a key of exactly 64 hex digits are required; without them there is no hook.
  // The CA file may be absent.
  if (!vendor || !hex || strlen(hex) != 64) return nullptr;
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) {
    const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
    key[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
  }
  auto hook = std::make_unique<UpdateHook>(vendor, ca ? ca : "", key);
  if (const char* limits = getenv("QM_TEST_UPDATE_LIMITS")) UpdateHook::limits(limits);
  if (const char* helper = getenv("QM_TEST_UPDATE_HELPER")) UpdateHook::helper(helper);
  return hook;
}

// Returns helper, own base and limits to their defaults, so one test's choices do not reach the
// next hook. The pointers in g_settings are left, as the override returns null until a constructor
// has set them again.
UpdateHook::~UpdateHook() {
  g_active = false;
  g_own.clear();
  g_helper = kBuildHelper;
  for (uint32_t& l : g_limits) l = 0;
}

void sign_release(const TestSigner& signer, const std::string& platform, const std::string& version,
                  const std::string& url, const std::string& artifact_path, qm_update_release* r) {
  *r = {};
  snprintf(r->platform, sizeof r->platform, "%s", platform.c_str());
  snprintf(r->version, sizeof r->version, "%s", version.c_str());
  snprintf(r->url, sizeof r->url, "%s", url.c_str());
  snprintf(r->sha256, sizeof r->sha256, "%s", sha256sum(artifact_path).c_str());
  r->size = std::filesystem::file_size(artifact_path);
  // Signed last, over the fields above as stored: a text cut to its buffer's size is signed in its
  // cut form.
  snprintf(r->signature, sizeof r->signature, "%s", signer.sign_statement(platform, *r).c_str());
}

std::string feed_json(const qm_update_release* r) {
  if (!r) return "{\"schema\":1,\"latest\":null}";
  return std::string("{\"schema\":1,\"platform\":\"") + r->platform +
         "\",\"latest\":{\"version\":\"" + r->version + "\",\"url\":\"" + r->url +
         "\",\"sha256\":\"" + r->sha256 + "\",\"size\":" + std::to_string(r->size) +
         ",\"signature\":\"" + r->signature + "\",\"published\":\"2026-12-01\"}}";
}

void write_tree(const std::string& root, const DebFiles& files) {
  namespace fs = std::filesystem;
  for (const auto& [rel, f] : files) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::error_code ec;
    // Removed first because create_symlink() fails on an existing name, and writing to an old link
    // would change its target.
    fs::remove(path, ec);
    if (!f.link_to.empty()) {
      fs::create_symlink(f.link_to, path);
      continue;
    }
    write_file(path, f.data, f.mode);
    // The umask can cut the mode given at creation, so it is set again exactly.
    chmod(path.c_str(), static_cast<mode_t>(f.mode));
  }
}

DebFiles read_tree(const std::string& root) {
  DebFiles files;
  for (const std::string& rel : files_under(root)) {
    if (rel == "share/quaymarten/MANIFEST" || rel == "share/quaymarten/MANIFEST.sig") continue;
    struct stat st {};
    stat((root + "/" + rel).c_str(), &st);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    files[rel] = DebFile(read_file(root + "/" + rel), static_cast<int>(st.st_mode & 07777));
  }
  return files;
}

bool build_deb(const std::string& work, const std::string& version, const DebFiles& files,
               const TestSigner& signer, const std::string& out_path, const DebFiles& after_signing,
               std::string* why, const std::function<void(const std::string& root)>& owned) {
  namespace fs = std::filesystem;
  const std::string pkg = work + "/pkg";
  const std::string prefix = pkg + "/opt/quaymarten";
  std::error_code ec;
  // Starts from an empty folder, or files of an earlier package would be signed and packed too.
  fs::remove_all(pkg, ec);
  fs::create_directories(pkg + "/DEBIAN");
  fs::create_directories(prefix + "/share/quaymarten");
  write_tree(prefix, files);
  if (!signer.sign_tree(prefix, why)) return false;
  // Written after signing, so the manifest was not made from these files; that is how a test gets
  // a package whose content disagrees with its signature.
  write_tree(prefix, after_signing);
  write_file(pkg + "/DEBIAN/control",
             "Package: quaymarten\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                 "Description: test package\n");
  std::vector<std::string> argv = {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build",
                                   pkg, out_path};
  if (owned) {
    // The callback may set owners of its own. The option --root-owner-group, at index 1, would
    // record root for every file, so it is dropped.
    owned(pkg);
    argv.erase(argv.begin() + 1);
  }
  const RunResult r = run(argv);
  if (r.status != 0 && why) *why = r.err;
  return r.status == 0;
}

std::string cpack_deb(const std::string& out_dir, const std::string& key_file,
                      const std::string& version, std::string* why) {
  std::vector<std::string> argv = {which("cpack"), "-G", "DEB", "--config",
                                   std::string(QM_BINARY_DIR) + "/CPackConfig.cmake", "-B", out_dir,
                                   "-D", "CPACK_QM_SIGNING_KEY=" + key_file};
  if (!version.empty()) argv.insert(argv.end(), {"-D", "CPACK_PACKAGE_VERSION=" + version});
  const RunResult r = run(argv);
  // Returns the first .deb in name order, so out_dir should hold none from before. Exit status 0
  // without a package also counts as failure.
  if (r.status == 0)
    for (const std::string& name : dir_entries(out_dir))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") return out_dir + "/" + name;
  if (why) *why = r.out + r.err;
  return {};
}

std::string fake_window_program() { return std::string(QM_BINARY_DIR) + "/tests/qm_fake_window"; }

std::map<std::string, std::string> Session::env(std::map<std::string, std::string> extra) const {
  std::map<std::string, std::string> e = {{"HOME", home},
                                          {"XDG_RUNTIME_DIR", runtime},
                                          {"QM_RUNTIME_DIR", ""},
                                          {"QUAYMARTEN_STATE_DIR", home + "/state"},
                                          {"XDG_CONFIG_HOME", home + "/.config"},
                                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus"},
                                          {"ASAN_OPTIONS", "detect_leaks=0"}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

std::string Session::log() const { return read_file(home + "/fake-window.log"); }

Session make_session(const std::string& dir, uid_t uid, gid_t gid) {
  Session s;
  s.uid = uid;
  s.gid = gid;
  s.home = dir + "/home-" + std::to_string(uid);
  s.runtime = dir + "/run-" + std::to_string(uid);
  for (const std::string& d : {s.home, s.home + "/Downloads", s.home + "/state", s.runtime}) {
    std::filesystem::create_directories(d);
    if (chown(d.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << d;
  }
  chmod(s.runtime.c_str(), 0700);
  // No update check at start.
  write_file(s.home + "/state/settings.txt", "check_at_launch=0\n");
  if (chown((s.home + "/state/settings.txt").c_str(), uid, gid) != 0) ADD_FAILURE();
  return s;
}

std::vector<std::string> as_user(const Session& s, std::vector<std::string> argv) {
  if (s.uid == geteuid()) return argv;
  // The groups are cleared since the caller's own would otherwise carry over, and -- keeps setpriv
  // from reading the program's options.
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(s.uid),
                                  "--regid=" + std::to_string(s.gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void open_path(const std::string& root, const std::string& path) {
  // Only a test's own folder and what lies below it.
  if (root.size() < 2 || path.compare(0, root.size(), root) != 0) {
    ADD_FAILURE() << path << " is not below " << root;
    return;
  }
  // From path upwards: with root /tmp/a and path /tmp/a/b/c this opens c and b, stops when the
  // parent is no longer than root, and root follows below.
  for (std::filesystem::path p = path; p.string().size() > root.size(); p = p.parent_path())
    chmod(p.c_str(), 0755);
  chmod(root.c_str(), 0755);
}

pid_t swap_script_of(pid_t installer) {
  // The length is given because the text holds zero bytes: 17 characters and 2 zeros make 19. In
  // /proc a zero ends each argument, so the mark matches whole arguments, and the zero added in
  // the search keeps 12 from matching 123.
  const std::string mark = std::string("\0quaymarten-update\0", 19) + std::to_string(installer);
  for (const std::string& name : dir_entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file("/proc/" + name + "/cmdline").find(mark + std::string(1, '\0')) !=
        std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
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

// GTEST_SKIP() returns from this function alone, so the caller must look at IsSkipped() before
// going on.
void UpdateServerTest::require_dpkg() {
  if (which("dpkg-deb").empty()) GTEST_SKIP() << "needs dpkg-deb";
}

// Builds a shell script that stands in for the window program. With --snapshot it exits at once
// and leaves no trace; otherwise it appends word to the marker file, sends a non-empty report to
// the descriptor named in the environment, and then stays up if the report is ready or exits with
// 1.
std::string UpdateServerTest::gui(const std::string& word, const std::string& report) const {
  std::string text = "#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\necho " + word + " >> " +
                     (dir_ / "marker") + "\n";
  if (!report.empty())
    text += "[ -n \"$QUAYMARTEN_READY_FD\" ] && echo " + report + " >&\"$QUAYMARTEN_READY_FD\"\n";
  if (report != "ready") return text + "exit 1\n";
  // Up: it stays, as a window does, until the test ends.
  return text + "echo $$ >> " + (dir_ / "windows.pid") + "\nexec sleep 600\n";
}

// Kills the scripts that gui() left running. Each wrote $$ before exec, which keeps the process
// id, so the recorded ids are those of the sleep programs.
void UpdateServerTest::TearDown() {
  const std::string pids = read_file(dir_ / "windows.pid");
  for (size_t at = 0; at < pids.size();) {
    size_t end = pids.find('\n', at);
    if (end == std::string::npos) end = pids.size();
    const pid_t pid = static_cast<pid_t>(atol(pids.substr(at, end - at).c_str()));
    // kill() with 0 would signal the test's own process group.
    if (pid > 0) kill(pid, SIGKILL);
    at = end + 1;
  }
}

DebFiles UpdateServerTest::programs(const std::string& word, const std::string& report) const {
  return {{"bin/quaymarten-gui", {gui(word, report), 0755}},
          {"bin/quaymarten", {"#!/bin/sh\n", 0755}},
          {"bin/quaymarten-native-host", {"#!/bin/sh\n", 0755}}};
}

void UpdateServerTest::make_prefix() {
  prefix_ = dir_ / "opt/quaymarten";
  DebFiles files = programs("old");
  files["share/quaymarten/version"] = {"1.0.6"};
  write_tree(prefix_, files);
}

std::string UpdateServerTest::installed_version() const {
  return read_file(prefix_ + "/share/quaymarten/version");
}

void CliUpdateTest::SetUp() {
  UpdateServerTest::SetUp();
  // A skip or fatal failure inside a called function returns from that function alone, so both are
  // checked before and after require_dpkg().
  if (!IsSkipped() && !HasFatalFailure()) require_dpkg();
  if (IsSkipped() || HasFatalFailure()) return;
  make_prefix();
  std::filesystem::copy_file(std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked",
                             prefix_ + "/bin/quaymarten",
                             std::filesystem::copy_options::overwrite_existing);
}

std::string CliUpdateTest::publish(const std::string& name, const char* version,
                                   const TestSigner* by, DebFiles files) {
  std::string body = feed_json(nullptr);
  if (version) {
    // A package of its own files is named after its feed too.
    const std::string deb = "quaymarten_" + (files.empty() ? std::string() : name + "_") +
                            std::string(version) + ".deb";
    const std::string path = nginx_->root() + "/releases/" + deb;
    std::string why;
    // Filled in after the name is chosen, which depends on files being empty: version 1.0.7 gives
    // quaymarten_1.0.7.deb by default, and quaymarten_a.json_1.0.7.deb for a feed a.json with
    // files of its own.
    if (files.empty()) files = programs("new");
    files["share/quaymarten/version"] = {version};
    EXPECT_TRUE(build_deb(dir_ / "build", version, files, signer_, path, {}, &why)) << why;
    qm_update_release r;
    // A given signer replaces the key for the release statement alone; the tree in the package
    // stays signed by signer_.
    sign_release(by ? *by : signer_, "linux", version, nginx_->url("/releases/" + deb), path, &r);
    body = feed_json(&r);
  }
  // Written last, so the feed names a package that is already in place.
  write_file(nginx_->root() + "/releases/" + name, body);
  return nginx_->url("/releases/" + name);
}

RunResult CliUpdateTest::update(std::vector<std::string> args, const std::string& input,
                                std::map<std::string, std::string> env,
                                std::vector<std::string> wrap) {
  args.insert(args.begin(), prefix_ + "/bin/quaymarten");
  args.insert(args.begin(), wrap.begin(), wrap.end());
  // insert() keeps a value that is already there, so what the caller put in env wins over these
  // defaults.
  env.insert({"QM_TEST_UPDATE_VENDOR", nginx_->url("/")});
  env.insert({"QM_TEST_UPDATE_CA", nginx_->ca_file()});
  env.insert({"QM_TEST_UPDATE_KEY", hex_lower(signer_.public_key(), 32)});
  env.insert({"QUAYMARTEN_STATE_DIR", dir_ / "state"});
  env.insert({"QM_RUNTIME_DIR", runtime()});
  return run(args, input, env);
}

RunResult CliUpdateTest::update_as(const Session& s, std::vector<std::string> args,
                                   std::vector<std::string> groups) {
  std::vector<std::string> wrap;
  if (s.uid != geteuid()) {
    std::string list;
    for (const std::string& g : groups) list += (list.empty() ? "" : ",") + g;
    wrap = {"/usr/bin/setpriv", "--reuid=" + std::to_string(s.uid),
            "--regid=" + std::to_string(s.gid),
            groups.empty() ? std::string("--clear-groups") : "--groups=" + list, "--"};
  }
  std::map<std::string, std::string> env = s.env();
  env["QM_TEST_UPDATE_CA"] = shared_ca();
  env["QM_TEST_UPDATE_HELPER"] = shared_helper();
  // Present but empty, so update() does not insert the test user's runtime folder.
  env["QM_RUNTIME_DIR"] = "";
  return update(std::move(args), {}, env, wrap);
}

std::string CliUpdateTest::runtime() {
  const std::string dir = dir_ / "run";
  mkdir(dir.c_str(), 0700);
  return dir;
}

Process CliUpdateTest::window(const std::string& prefix, const Session& s,
                              std::map<std::string, std::string> extra) {
  std::filesystem::create_directories(prefix + "/bin");
  // Copied just when the content differs, since Linux refuses to write to a program file that is
  // running.
  const std::string gui = prefix + "/bin/quaymarten-gui";
  // Another window may run it already.
  if (sha256sum(gui) != sha256sum(fake_window_program()))
    std::filesystem::copy_file(fake_window_program(), gui,
                               std::filesystem::copy_options::overwrite_existing);
  extra.insert({"DISPLAY", ":42"});
  // Output goes to window.log, which is shown if the session's log has no line with up uid within
  // 30 seconds. The caller owns the process, which ends with the returned object.
  Process p(as_user(s, {prefix + "/bin/quaymarten-gui"}), s.env(extra), s.home + "/window.log");
  EXPECT_TRUE(wait_until([&] { return s.log().find("up uid") != std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(s.home + "/window.log");
  return p;
}

std::string CliUpdateTest::log(const std::string& state) const {
  return read_file((state.empty() ? dir_ / "state" : state) + "/updates/apply.log");
}

bool CliUpdateTest::script_ended(const std::string& state) {
  const std::string updates = (state.empty() ? dir_ / "state" : state) + "/updates";
  // The end is seen from the folder: everything but apply.log must be gone. A folder without that
  // log does not count.
  return wait_until([&] { return dir_entries(updates) == std::set<std::string>{"apply.log"}; },
                    std::chrono::seconds(30));
}

std::string CliUpdateTest::shared_helper() {
  const std::string dir = dir_ / "shared-helper", program = dir + "/quaymarten";
  if (!std::filesystem::exists(program)) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kBuildHelper, program);
    chmod(program.c_str(), 0755);
    // Opens each folder from the copy up to the test's own, so that other users can reach the
    // program.
    open_path(dir_.path(), dir);
  }
  return program;
}

std::string CliUpdateTest::shared_ca() {
  const std::string ca = dir_ / "ca.pem";
  if (!std::filesystem::exists(ca)) {
    std::filesystem::copy_file(nginx_->ca_file(), ca);
    // Readable for other users; the folder around it is opened by shared_helper(), which
    // update_as() calls as well.
    chmod(ca.c_str(), 0644);
  }
  return ca;
}

}  // namespace qmtest
