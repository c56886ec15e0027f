// Signed-update fixtures: a throw-away Ed25519 key made by openssl, the test hook that points
// the update at a local vendor address, CA file and key, signed releases and feeds, and ".deb"
// packages with a signed manifest built by dpkg-deb. Every signature is made by the release's
// own signing script, tools/release/sign, with the throw-away key.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/nginx.h"
#include "common/support.h"
#include "update/update.h"

namespace qmtest {

// An Ed25519 key pair generated at test time (`openssl genpkey -algorithm ed25519`).
class TestSigner {
 public:
  // Makes the key in dir; false when openssl fails.
  bool make(const std::string& dir);
  const unsigned char* public_key() const { return pub_; }
  const std::string& key_file() const { return pem_; }
  // The 86-character URL-safe Base64 signature of message (empty when signing failed).
  std::string sign(const std::string& message) const;
  // The signature of the release statement of r for platform.
  std::string sign_statement(const std::string& platform, const qm_update_release& r) const;
  // share/quaymarten/MANIFEST of the files below root and its MANIFEST.sig; false on failure.
  bool sign_tree(const std::string& root, std::string* why = nullptr) const;

 private:
  std::string dir_, pem_;
  unsigned char pub_[32] = {};
};

// The release signing script.
std::string sign_script();

// While it lives, the update trusts vendor_address ("https://127.0.0.1:PORT/"), verifies TLS
// with ca_file and checks signatures with key; its script's helper is the built `quaymarten`,
// and root's own folder, when the one given is not trusted, is `own_base` when given.
class UpdateHook {
 public:
  UpdateHook(const std::string& vendor_address, const std::string& ca_file,
             const unsigned char key[32]);
  ~UpdateHook();
  // The update's time limits, shorter for a test: how long the script waits for the installing
  // process, for the caller's window to be up, for a program to run, and for the caller's
  // window to stay up (seconds; 0 keeps a limit). The hooked `quaymarten` takes them from
  // QM_TEST_UPDATE_LIMITS="WAIT,UP,CHECK,STAY".
  static void limits(uint32_t wait_s, uint32_t up_s, uint32_t check_s, uint32_t stay_s);
  static void limits(const std::string& spec);
  static void own_base(const std::string& dir);
  // The program the update copies as its helper (the build's `quaymarten` unless set; ""
  // leaves it to the update's own lookup, as in an installation).
  static void helper(const std::string& program);
  // The hook the variables name (QM_TEST_UPDATE_VENDOR "https://127.0.0.1:PORT/",
  // QM_TEST_UPDATE_CA, QM_TEST_UPDATE_KEY in 64 hex digits, QM_TEST_UPDATE_LIMITS and
  // QM_TEST_UPDATE_HELPER), for the programs built with it; null when they name none.
  static std::unique_ptr<UpdateHook> from_environment();
  UpdateHook(const UpdateHook&) = delete;
  UpdateHook& operator=(const UpdateHook&) = delete;
};

// Fills r for an artifact file (size and digest from the file) and signs it.
void sign_release(const TestSigner& signer, const std::string& platform, const std::string& version,
                  const std::string& url, const std::string& artifact_path, qm_update_release* r);
// A feed document publishing r ("latest" null when r is null).
std::string feed_json(const qm_update_release* r);

// Builds a ".deb" named "quaymarten" at `version` whose files (paths below the prefix, with
// their contents and modes) go to opt/quaymarten/, with a MANIFEST signed by `signer`.
// `after_signing` is written over the tree once the manifest is signed (to tamper with it).
struct DebFile {
  DebFile() = default;
  DebFile(std::string d, int m = 0644) : data(std::move(d)), mode(m) {}
  static DebFile link(std::string target) {
    DebFile f;
    f.link_to = std::move(target);
    return f;
  }
  std::string data;
  int mode = 0644;
  std::string link_to;  // non-empty: a symbolic link to this target instead of a file
};
using DebFiles = std::map<std::string, DebFile>;
// With `owned`, the package keeps the owners and modes its tree has once `owned` has run on it
// (the root of the package), as a package built without --root-owner-group does.
bool build_deb(const std::string& work, const std::string& version, const DebFiles& files,
               const TestSigner& signer, const std::string& out_path,
               const DebFiles& after_signing = {}, std::string* why = nullptr,
               const std::function<void(const std::string& root)>& owned = {});
// Writes files below root (folders made as needed).
void write_tree(const std::string& root, const DebFiles& files);
// The regular files below root with their contents and modes, as build_deb takes them (the
// signed manifest left out: build_deb signs anew).
DebFiles read_tree(const std::string& root);
// The .deb of this build, made by `cpack -G DEB` in out_dir with its MANIFEST signed with
// key_file, at the project's version or at `version` when that is not empty. Its path, or
// empty with cpack's output in *why.
std::string cpack_deb(const std::string& out_dir, const std::string& key_file,
                      const std::string& version, std::string* why);

// The window without a display of tests/tools/fake_window.cpp, to be copied into an
// installation as its bin/quaymarten-gui.
std::string fake_window_program();

// A user's session for a window: a home (the fake window's log is kept there) and a private
// runtime folder, both the user's own. Made below `dir`, which the user must be able to reach.
struct Session {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home, runtime;
  // HOME, XDG_RUNTIME_DIR (QM_RUNTIME_DIR unset), the state and config folders in the home, no
  // session bus; `extra` on top.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const;
  // The lines of the fake window's log.
  std::string log() const;
};
Session make_session(const std::string& dir, uid_t uid, gid_t gid);
// argv run as the session's user (setpriv when that is not this process's) in its environment.
std::vector<std::string> as_user(const Session& s, std::vector<std::string> argv);
// Makes every folder from `root` (a test's own folder) down to `path` reachable by other users,
// as an installation under /opt is.
void open_path(const std::string& root, const std::string& path);
// The process of the swap script the process `installer` started, or -1.
pid_t swap_script_of(pid_t installer);

// One nginx over HTTPS for all tests of a suite: start() in SetUpTestSuite, stop() in
// TearDownTestSuite; get() is null when it could not start (why() tells the reason).
class SuiteNginx {
 public:
  static void start(const NginxConfig& config = {});
  static void stop();
  static Nginx* get();
  static const std::string& why();
};

// Base of the suites that talk to nginx: one server per suite, a fresh folder, the test key,
// a second key, and the releases folder on the server.
class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SuiteNginx::start(); }
  static void TearDownTestSuite() { SuiteNginx::stop(); }
  // Skips without nginx (or without dpkg-deb when packages are needed).
  void SetUp() override;
  void require_dpkg();
  // A stand-in window: with --snapshot it ends with 0; started, it appends `word` to the
  // marker file and, as the window does for whoever started it, writes `report` to the
  // descriptor QUAYMARTEN_READY_FD names ("ready": it then stays up until the test ends; empty:
  // nothing, and it ends with 1 as a window that cannot start; "no-display": that word, and it
  // ends with 1).
  std::string gui(const std::string& word, const std::string& report = "ready") const;
  void TearDown() override;
  // The three programs of an installation: that window, and a `quaymarten` and a native host
  // that end with 0.
  DebFiles programs(const std::string& word, const std::string& report = "ready") const;
  std::string marker() const { return read_file(dir_ / "marker"); }
  // An installation of 1.0.6 at prefix_ whose start program writes "old".
  void make_prefix();
  std::string installed_version() const;

  Nginx* nginx_ = nullptr;
  TempDir dir_;
  TestSigner signer_, other_;
  std::string prefix_;
};

// The update command's tests: an installation of 1.0.6 at prefix_ whose `quaymarten` is the
// test-hooked one, run as the command is run from an installation.
class CliUpdateTest : public UpdateServerTest {
 protected:
  void SetUp() override;
  // Publishes a feed (and, for a version, a package of `files`, else the stand-in programs,
  // signed by `by`); returns the feed URL.
  std::string publish(const std::string& name, const char* version,
                      const TestSigner* by = nullptr, DebFiles files = {});
  // `quaymarten ARGS` of the installation, in `env` over the test's own state and runtime
  // folders; `wrap` goes before the program (setpriv to another user, a keyring session).
  RunResult update(std::vector<std::string> args, const std::string& input = {},
                   std::map<std::string, std::string> env = {},
                   std::vector<std::string> wrap = {});
  // The same as the session's user, in its session (its state folder, runtime folder, home),
  // with the update's helper where that user can read it (shared_helper).
  RunResult update_as(const Session& s, std::vector<std::string> args,
                      std::vector<std::string> groups = {});
  // The runtime folder of the command.
  std::string runtime();
  // A window of the installation at `prefix` (the display-less stand-in of tests/tools) in a
  // session of the test's own; it has said it is up.
  Process window(const std::string& prefix, const Session& s,
                 std::map<std::string, std::string> extra = {});
  std::string log(const std::string& state = {}) const;
  // Waits until the swap script has ended (its last step removes the attempt folder).
  bool script_ended(const std::string& state = {});
  // The CA file where every user may read it.
  std::string shared_ca();
  // A copy of the build's `quaymarten` where every user may read it: the build tree may lie in
  // a folder only its owner may enter (a clone in a folder of mktemp -d, or in /root).
  std::string shared_helper();
};

}  // namespace qmtest
