// Pieces shared inside the update module (and by its fuzz targets and tests).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "update/update.h"

// Addresses and key the update trusts. Built from the build settings; a test executable may
// replace them through qm_update_test_override (defined only in test code).
struct qm_update_settings {
  const char* feed_url;         // default release feed
  const char* vendor_address;   // "https://host/": feed entries must point below it
  const char* release_address;  // "https://host/releases/": signed artifacts live below it
  const char* ca_file;          // CA bundle for libcurl; null: the system's
  unsigned char public_key[32];
  // Tests only (null or 0 in a build's own settings):
  const char* helper;         // the `quaymarten` whose update-step the script runs
  const char* own_base;       // root's own folder when the one given is not trusted
  uint32_t installer_wait_s;  // how long the script waits for the installing process
  uint32_t window_up_s;       // how long a window may take to say it is up
  uint32_t check_limit_ms;    // how long a staged or installed program may run
  uint32_t stay_up_s;         // how long the caller's new window must stay up
};

extern "C" {
// Weak: resolves to null unless a test executable links the test hook.
const qm_update_settings* qm_update_test_override(void) __attribute__((weak));
}

namespace qm::update {

const qm_update_settings& settings();

// A version of three dot-separated parts of 1 to 9 digits each.
bool parse_version(const char* text, uint32_t out[3]);

// Decodes exactly 86 characters of URL-safe Base64 without padding into 64 bytes; the four
// spare bits at the end must be zero.
bool decode_signature(const char* text, size_t length, unsigned char out[64]);
// One-shot Ed25519 verification of message with the raw 32-byte key.
bool ed25519_verify(const unsigned char key[32], const void* message, size_t length,
                    const unsigned char signature[64]);
// Lower-case hexadecimal of the SHA-256 of a file opened without following links, refusing
// more than `limit` bytes; false on any error.
bool sha256_file(int fd, uint64_t limit, unsigned char digest[32], uint64_t* length);
void hex(const unsigned char* bytes, size_t n, char* out);  // out holds 2n + 1

// The signed manifest of an installation: one "sha256 mode path" line per file.
struct manifest_entry {
  unsigned char sha256[32];
  uint32_t mode;  // permission bits, never set-id
  std::string path;
};
// Reads a manifest; false for any line that breaks the format, a repeated path, a path with
// an empty, "." or ".." component, or set-id bits.
bool parse_manifest(const char* data, size_t length, std::vector<manifest_entry>* out);
// The whole check of an installation tree at root: MANIFEST and MANIFEST.sig under
// share/quaymarten/, the signature by the built-in key, and every file on disk listed with its
// digest and mode; no links, set-id bits or other kinds of file. `why`, when given, receives
// the first thing found wrong: the path below root and its cause.
bool verify_tree(const char* root, std::string* why = nullptr);

// Where the built-in artifact fetch and the feed check find their CA bundle; null: default.
const char* ca_file();

// The swap script's text (sh), run by /bin/sh -c with the arguments it names.
extern const char* const swap_script;

// True once qm_update_stop was called in this process.
bool stop_asked();
// Monotonic time in milliseconds, for the install's time limits.
uint64_t now_ms();

// The caller's process runner, with argument lists of any length.
struct runner {
  qm_update_runner_fn fn;
  void* ctx;
  int operator()(const std::vector<std::string>& args, uint32_t limit_ms = 0,
                 char* out = nullptr, size_t out_size = 0, int detach = 0) const;
};
// qm_update_run_for in the runner's shape (its context unused): what runs programs for real.
int run_programs(const char* const* argv, int detach, uint32_t limit_ms, char* output,
                 size_t output_size, void* ctx);

// The package manager's side of an installation: whether package "quaymarten" owns the
// programs of the installation at prefix (dpkg lists them as its files).
bool package_owned(const std::string& prefix, const runner& run);
// The same from dpkg's file list of the package alone (no search through every package's list,
// which takes a second): for a look that is repeated.
bool package_lists(const std::string& prefix);
// dpkg's record of a package, its three words apart: what the administrator wants of it
// ("install", "hold": kept at its version, "deinstall", "purge", "unknown"), whether it must be
// installed again ("ok", "reinstreq") and how far dpkg got with it ("installed",
// "half-installed", "half-configured", "triggers-pending", ...).
struct package_status {
  std::string want, flag, state;
  // Every file installed and configured, whatever the administrator wants of it next.
  bool complete() const;
  bool held() const { return want == "hold"; }
};
// dpkg-query's ${Status}: false for anything but three words dpkg knows.
bool parse_package_status(const std::string& text, package_status* out);
// dpkg's record of package "quaymarten"; false when there is none.
bool package_query(const runner& run, package_status* out);
// dpkg's record of package "quaymarten" is of a complete installation; else `status` holds its
// state ("half-installed", "half-configured", "missing", ...).
bool package_complete(const runner& run, std::string* status);
// The options that let apt-get install a file with no package source at all (the empty
// folder `parts` stands for the source list folder), so that nothing is fetched.
std::vector<std::string> apt_without_sources(const std::string& parts);
// A package of the installed version built from dpkg's own records (its control fields,
// file list and digests, the files as installed) into `deb`, for a roll-back through the
// package manager; false when dpkg's record is not of a complete installation or building
// failed (nothing is left in `work` then but what was there).
bool rebuild_installed(const std::string& work, const std::string& deb, const runner& run);

// The hidden folders an install stages in beside the installation at `prefix`: "<parent of
// prefix>/.quaymarten-update." and six letters or digits.
std::string stage_head(const std::string& prefix);
bool is_stage_name(const std::string& name);
// The user's name, or the number when it has none.
std::string user_name(uid_t uid);
// The parts of `text`, each ended by `end_of_part` (or the text's end).
std::vector<std::string> split(const std::string& text, char end_of_part);

// ---- Time limits (tests shorten them through the settings) ----------------------------------

struct limits {
  uint32_t installer_wait_s = 120;  // the script waits this long for the installing process
  uint32_t window_up_s = 60;        // a window says it is up within this
  uint32_t check_limit_ms = 60000;  // a staged or installed program ends within this
  uint32_t stay_up_s = 5;           // the caller's new window stays up this long to count
};
limits time_limits();

// ---- Where an update works --------------------------------------------------------------------

// The folder whose "updates" folder holds the attempts: `base` when every folder on its path
// is trusted (qm_path_dir_trusted); else, for root, root's own state folder, with `note` saying
// why `base` was passed over; else false with `why` naming the folder and the reason.
bool work_base(const std::string& base, std::string* out, std::string* note, std::string* why);

// Why writing into `folder` failed with error `err`, for the user: "no space in FOLDER", "not
// allowed to write FOLDER", else "FOLDER: REASON".
std::string write_cause(int err, const std::string& folder);

// The download of the release into an attempt folder below `base`/updates, as
// qm_update_download_using, with the cause of a failure to write in `why` ("" for a release
// that fails a check and for a failed transfer).
int download(const qm_update_release* release, const char* current_version, const char* platform,
             const char* base, qm_update_progress_fn progress, void* progress_ctx, char* path_out,
             size_t path_size, qm_update_fetch_fn fetch, void* fetch_ctx, std::string* why);

// Text that came from another process, made safe to print: control characters (C0, DEL, C1),
// direction overrides and bytes that are no UTF-8 become '?'.
std::string printable(const std::string& text);

// Every file and folder from `root` down gets the caller's owner and group (when the caller is
// root) and every folder loses group and other write, whatever the archive said.
bool own_tree(const std::string& root, std::string* why);

// The program whose hidden `update-step` command the swap script calls: the test settings'
// helper, else `quaymarten` beside the running program.
std::string helper_program();

// ---- The public record of an update, in its stage -----------------------------------------

struct tree_id {
  uint64_t dev = 0, ino = 0;
  bool operator==(const tree_id& o) const { return dev == o.dev && ino == o.ino; }
  explicit operator bool() const { return ino != 0; }
};
// A process that holds the installation: its id and its start time (clock ticks since boot),
// so that a later process with the same id does not count.
struct holder {
  pid_t pid = 0;
  uint64_t start = 0;
};
// The owner, group and mode of the installation's top folder before the update: the new one
// gets them once it has been accepted.
struct top_folder {
  uid_t uid = 0;
  gid_t gid = 0;
  uint32_t mode = 0;
};
struct update_state {
  uint64_t sequence = 0;
  std::string mode;    // "swap" or "package"
  std::string prefix;  // the installation
  uid_t uid = 0;       // who updates it
  tree_id old_tree, new_tree;  // the installation before, and the staged one
  tree_id stage;               // the stage it is kept in (none in records of earlier versions)
  top_folder top;
  std::string work;  // the attempt folder (the previous package stays there until accepted)
  std::vector<holder> holders;
  std::string word;  // what the update does now; a final word once it is over
};
inline constexpr const char* kStateName = "state";
// Words while it runs.
inline constexpr const char* kWordStaging = "staging";
inline constexpr const char* kWordStarting = "starting";  // the script is on its way
inline constexpr const char* kWordInstalling = "installing";
inline constexpr const char* kWordChecking = "checking";
// Final words: the new version stands, the previous one is back, or nothing was changed.
inline constexpr const char* kWordDone = "done";
inline constexpr const char* kWordRolledBack = "rolled-back";
inline constexpr const char* kWordUnchanged = "unchanged";
bool word_final(const std::string& word);
// Words of an update that had not changed the installation yet (it was staging, or the script
// had not begun to install).
bool word_before_change(const std::string& word);
// Whether the update the record tells of had changed the installation: not before the script
// began to install, and in a swap only once the previous installation no longer stands at the
// prefix (a kill between the word and the exchange changed nothing).
bool installation_changed(const update_state& s);

// The start time of process `pid`, 0 when it is gone (or a zombie).
uint64_t process_start(pid_t pid);
holder holder_of(pid_t pid);
bool holders_alive(const update_state& s);
bool state_read_fd(int fd, update_state* s);
// The record in the stage open at stage_fd (O_PATH will do), read only when it is a regular file
// of `owner` that nobody else may write and no larger than a record: opened without following
// a link and without blocking, so that a link or a FIFO in its place is passed over. False with
// `why` saying what stands there instead.
bool record_read(int stage_fd, uid_t owner, update_state* s, std::string* why);
// The record in the stage at that path, of the stage's owner.
bool state_read(const std::string& stage, update_state* s);
// Writes the record into the stage open at stage_fd (made when missing, mode 0644), with that
// folder's identity.
bool state_write(int stage_fd, update_state* s);
bool state_change(int stage_fd, const std::function<void(update_state&)>& change);
// The stages beside the installation at `prefix`.
std::vector<std::string> stages_beside(const std::string& prefix);
// The record of an update that holds the installation at `prefix` (its word not final), as
// every user may trust it: in a stage beside the installation (no link), stage and record of
// one user, who is root or the installation's owner, and the record names that user and that
// installation. One that ended before it changed anything holds nothing. False when there is
// none; `stage` receives its path.
bool trusted_record(const std::string& prefix, update_state* s, std::string* stage);
// The folder `name` in dir_fd (not followed when it is a link), or an empty id.
tree_id tree_at(int dir_fd, const char* name);

}  // namespace qm::update
