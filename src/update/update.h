// Signed software update: the release feed check, the Ed25519-signed statement of a release,
// the artifact download with its verification, and the installer that stages the new version
// and hands over to a detached swap script once the running program has ended.
//
// On this build the platform word is "linux": the artifact is a ".deb" unpacked with
// dpkg-deb, checked against a signed manifest, and copied with cp -a.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The version of the running program, compared with the feed's: the project's version, which
// the build passes to every module as QM_VERSION.
#ifndef QM_VERSION
#error "QM_VERSION is defined by the build (the project's version)"
#endif
#define QM_UPDATE_RUNNING_VERSION QM_VERSION
// The installation an install replaces when the caller names none.
#define QM_UPDATE_DEFAULT_PREFIX "/opt/quaymarten"

// One published release; every text NUL-terminated, zero-filled where absent.
typedef struct qm_update_release {
  char platform[16];
  char signature[87];  // 86 characters of URL-safe Base64, no padding
  char version[32];
  char url[256];
  char sha256[65];  // 64 lower-case hexadecimal digits
  char minimum_os[16];
  char requires_[121];  // "requires" in the feed (the word is reserved in C++)
  char published[32];
  uint64_t size;
} qm_update_release;
#ifdef __cplusplus
static_assert(sizeof(qm_update_release) == 640, "qm_update_release layout");
#endif

// Result of the feed check.
enum {
  QM_UPDATE_CURRENT = 0,         // the published version is not newer (record filled)
  QM_UPDATE_AVAILABLE = 1,       // a newer version is published (record filled)
  QM_UPDATE_NONE_PUBLISHED = 2,  // the feed's "latest" is null
  QM_UPDATE_INVALID = 3,         // bad arguments, a body over 64 KiB, a feed that breaks a rule
  QM_UPDATE_UNREACHABLE = 4,     // no memory, a transfer failure, an HTTP status other than 200
};
typedef int qm_update_status;

// Result of the download, verification and install steps.
enum {
  QM_UPDATE_INSTALLER_STARTED = 0,  // the swap script runs; the caller should quit
  QM_UPDATE_INSTALL_INVALID = 1,    // a check failed, not newer, or the artifact differs
  QM_UPDATE_INSTALL_UNREACHABLE = 2,
  QM_UPDATE_INSTALL_IO_ERROR = 3,
  QM_UPDATE_APPLY_FAILED = 4,
  QM_UPDATE_MANUAL_INSTALL_REQUIRED = 5,  // reserved
};
typedef int qm_update_install_status;

// Bytes of the artifact received so far and its signed size.
typedef void (*qm_update_progress_fn)(uint64_t received, uint64_t total, void* ctx);

// libcurl's write-callback shape; fewer bytes taken than offered stops the transfer.
typedef size_t (*qm_update_write_fn)(char* data, size_t size, size_t count, void* ctx);
// Fetches url into the write callback: 0 on success, 2 when fetching failed.
typedef int (*qm_update_fetch_fn)(const char* url, qm_update_write_fn write, void* write_ctx,
                                  void* fetch_ctx);

// Runs argv (argv[0] an absolute path, null-terminated list), optionally detached, capturing
// standard output and error into `output` when given. A program that has not ended after
// limit_ms (0: no limit), or that runs when the install is asked to stop (qm_update_stop), is
// killed with everything it started; one started after that (a clean-up) is not. Exit status,
// or -1 when running failed or the program ended by a signal (a kill included).
typedef int (*qm_update_runner_fn)(const char* const* argv, int detach, uint32_t limit_ms,
                                   char* output, size_t output_size, void* ctx);

// Something the caller should tell its user (a folder passed over, what a sweep put right).
typedef void (*qm_update_notice_fn)(const char* text, void* ctx);

// Who asks for the install. No other program is asked, stopped or started for it: every window
// of the installation watches it, keeps working on its own version and restarts itself.
typedef struct qm_update_install_options {
  // The caller is the window of the installation (the window's own install): it ends once the
  // swap script runs, and the script starts it again; its coming up decides with the new
  // version's programs.
  int caller_is_window;
  qm_update_notice_fn notice;
  void* notice_ctx;
} qm_update_install_options;

// A window started by the swap script (the caller's own, see caller_is_window), or by a window
// that restarts itself into a new version, finds this variable naming a descriptor open for
// writing; it writes one of the words below and a line feed there and closes it. Such a window
// does not wait for an update to end: the one that started it waits for it.
#define QM_UPDATE_READY_ENV "QUAYMARTEN_READY_FD"
#define QM_UPDATE_READY_UP "ready"  // its first frame is shown and its controller answers
#define QM_UPDATE_READY_NO_DISPLAY "no-display"    // it could not show a window
#define QM_UPDATE_READY_ELSEWHERE "already-running"  // a window of this installation runs

// 1 when the package manager owns the installation at `application_path` (null: the default
// prefix) and the caller is not root: an install would be refused with the message below.
// Runs dpkg-query: not for the thread that draws.
int qm_update_needs_root(const char* application_path);
// The message of an install refused because the package manager owns the installation and
// the caller is not root.
#define QM_UPDATE_PACKAGED_MESSAGE                                                          \
  "Quaymarten was installed by the package manager: run `sudo quaymarten update install` " \
  "to update it."

// ---- Release feed -------------------------------------------------------------------------

// The feed address this build checks by default.
const char* qm_update_default_feed(void);
// GETs the feed (https only) and parses it. The record is zeroed first.
qm_update_status qm_update_check(const char* feed_url, const char* current_version,
                                 qm_update_release* release_out);
// Parses a feed body (at most 65,536 bytes): 0 to 3.
qm_update_status qm_update_parse(const char* body, size_t length, const char* current_version,
                                 qm_update_release* release_out);
// -1, 0 or 1 as a is older, equal or newer than b; -2 when either does not parse.
int qm_version_compare(const char* a, const char* b);
const char* qm_update_status_name(int status);

// ---- Signed statement and artifact --------------------------------------------------------

// True when every field rule holds for `platform` ("macos", "linux", "windows") and the
// signature verifies with the built-in key.
bool qm_update_verify_signature(const qm_update_release* release, const char* platform);
// True when signature_text (86 characters of URL-safe Base64, surrounding white space allowed)
// is the release key's Ed25519 signature over the bytes (used for the provider host).
bool qm_update_verify_detached(const void* data, size_t length, const char* signature_text,
                               size_t signature_length);
// 0 when the file at path is the signed artifact; 1 (the file deleted when it was the file
// that failed) or 3 (no path, cannot be opened).
int qm_update_verify_file(const qm_update_release* release, const char* current_version,
                          const char* platform, const char* path);
// Downloads and verifies the artifact into a private folder under base/updates: 0 with its
// path in path_out; 1, 2 or 3 with path_out empty and nothing left behind.
int qm_update_download_using(const qm_update_release* release, const char* current_version,
                             const char* platform, const char* base, qm_update_progress_fn progress,
                             void* progress_ctx, char* path_out, size_t path_size,
                             qm_update_fetch_fn fetch, void* fetch_ctx);
int qm_update_download(const qm_update_release* release, const char* current_version,
                       const char* platform, const char* base, qm_update_progress_fn progress,
                       void* progress_ctx, char* path_out, size_t path_size);

// ---- Install -------------------------------------------------------------------------------

// Downloads, verifies and applies the release for "linux". application_path is the install
// prefix (absolute, ending in "/quaymarten"); null selects "/opt/quaymarten". 0 means the swap
// script runs and the caller should end; message_out receives the failure's cause.
qm_update_install_status qm_update_install(const qm_update_release* release,
                                           const char* current_version, const char* base,
                                           const char* application_path,
                                           qm_update_progress_fn progress, void* progress_ctx,
                                           char* message_out, size_t message_size);
// The same with options (null: none). An installation that the package manager owns is
// updated through it by root, and refused (QM_UPDATE_MANUAL_INSTALL_REQUIRED, with
// QM_UPDATE_PACKAGED_MESSAGE) for anyone else before anything is downloaded. What an
// interrupted earlier update left of its own is swept first (qm_update_sweep).
qm_update_install_status qm_update_install_with(const qm_update_release* release,
                                                const char* current_version, const char* base,
                                                const char* application_path,
                                                qm_update_progress_fn progress,
                                                void* progress_ctx,
                                                const qm_update_install_options* options,
                                                char* message_out, size_t message_size);
const char* qm_update_install_status_name(int status);
// Unpacks, verifies and stages the artifact in a stage beside the installation that only the
// caller may change (its top folder too: the installation's group and mode are given to it
// only once it has been accepted), runs the staged programs once from there (each within a
// time limit), records publicly that the update holds the installation, and starts the swap
// script detached: 0 or 4. release_version is the version the package must declare. The
// script waits for the caller to end, exchanges the installation with the staged one in one
// step (or has the package manager install it), checks the installed programs and, when the
// caller is the window, starts it again and waits for it to stay up; else it rolls back. No
// other program is looked at: windows of other users keep running their version.
int qm_update_apply_linux(const char* artifact, const char* release_version,
                          const char* application_path, qm_update_runner_fn runner,
                          void* runner_ctx, const qm_update_install_options* options,
                          char* message_out, size_t message_size);
// What an interrupted update left: stages beside the installation at `prefix` that nobody
// holds, and attempt folders under base/updates whose process is gone and that no script
// holds. Only what proves to be this user's own attempt at this installation is touched (its
// record, of this user, names the installation and the folder it was written in), and only
// when nobody but root and this user may change the folder that holds the installation;
// anything else under a stage's name is named in the notes and left. An update that had not been accepted is rolled back: the previous installation is put
// back in place of the unchecked one, or (root, through the package manager) the previous
// package, kept in the attempt until then, is installed again. Does what this user may.
void qm_update_sweep(const char* prefix, const char* base);
// The same, telling what it found and did in `notes` (one line each, "" when nothing): an
// interrupted update that was rolled back or that this user cannot put right, a package the
// package manager had not finished installing and how it was mended (or what to run).
void qm_update_sweep_report(const char* prefix, const char* base, char* notes, size_t size);
// The same, true when it changed the installation at `prefix` (it rolled an unchecked version
// back): a program of the installation that runs then is the rejected one, and should start
// the one installed now before it does anything else.
bool qm_update_sweep_rolled_back(const char* prefix, const char* base, char* notes,
                                 size_t size);
// Whether a window of the installation at `prefix` may start from it now. Only an update of
// the installation's owner or of root counts, and the package manager's record.
enum {
  QM_UPDATE_FREE = 0,         // nothing holds the installation
  QM_UPDATE_HELD = 1,         // an update runs, or dpkg has not finished with the package
  QM_UPDATE_INTERRUPTED = 2,  // an update stopped before it was accepted and was not put right
};
typedef int qm_update_hold_state;
// `why` receives, unless free, what holds it, for the log.
qm_update_hold_state qm_update_hold(const char* prefix, char* why, size_t why_size);
// Replaces, in place, what a terminal would act on in a text that came from another process:
// control characters, direction overrides and bytes that are no UTF-8 become '?'.
void qm_update_printable(char* text);
// A qm_update_notice_fn for the programs: each line of `text` on standard error as "PROGRAM:
// LINE", made printable as above; the context is the program's name (a C string).
void qm_update_print_notice(const char* text, void* program);
// The hidden `quaymarten update-step` command that the swap script calls (argv[0] is the step's
// name): the exit status.
int qm_update_script_step(int argc, char** argv);
// Asks the running install to stop at once (async-signal-safe): a running program is killed,
// the download ends, and what the attempt made is removed; the install returns a failure.
void qm_update_stop(void);
// The process runner: exit status, or -1. qm_update_run_for kills the program after limit_ms
// (0: never) or when the install is asked to stop.
int qm_update_run(const char* const* argv, int detach, char* output, size_t output_size);
int qm_update_run_for(const char* const* argv, int detach, uint32_t limit_ms, char* output,
                      size_t output_size);
// Writes the 4-byte error number to fd (a child whose exec failed).
void qm_update_report_errno(int fd, int error_number);

#ifdef __cplusplus
}
#endif
