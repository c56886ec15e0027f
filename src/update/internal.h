// Pieces shared inside the update module (and by its fuzz targets and tests).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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
// digest and mode; no links, set-id bits or other kinds of file.
bool verify_tree(const char* root);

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

// The package manager's side of an installation: whether package "quaymarten" owns the
// programs of the installation at prefix (dpkg lists them as its files).
bool package_owned(const std::string& prefix, const runner& run);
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

// One process that runs a program of an installation (or of a stage beside it: an earlier
// version left running from deleted files), as /proc shows it.
struct running_program {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;  // effective ids: those its sockets and files carry
  gid_t gid = 0;
  std::vector<gid_t> groups;
  unsigned umask = 022;
  std::string exe;                // the program's path, without " (deleted)"
  bool window = false;            // quaymarten-gui started with no arguments
  bool env_read = false;          // its environment could be read
  std::vector<std::string> env;   // "NAME=value", as the process was started
  // The value of `name` in env, or null.
  const char* getenv(const char* name) const;
};
// Reads process `pid`; false when it is gone or cannot be read.
bool read_program(pid_t pid, running_program* out);
// Every process (but this one and its children other than windows) that runs a program of the
// installation at `prefix`, whoever runs it; those of other users only as far as this user may
// see them.
std::vector<running_program> programs_of(const std::string& prefix);
// The user's name, or the number when it has none.
std::string user_name(uid_t uid);

}  // namespace qm::update
