// Handing a link over to the browser job controller: the per-user runtime directory that holds
// its endpoint, the URL checks, the hand-off registry (job keys, numbers and the running
// limit) that answers "download.add" and "torrent.add", and the client call that sends one
// verb and text to the running controller.
//
// Request texts are a verb, one line feed and a text (no NUL). Replies are one line:
// "ok %u started", "ok %u duplicate" or "err <reason word>"; the job list is "ok\n" and lines.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "platform/raii.h"
#include "torrent/formats/magnet.h"

inline constexpr uint32_t QM_HANDOFF_MAX_ENTRIES = 32;
inline constexpr size_t QM_HANDOFF_MAX_TEXT = 8192;  // bytes of a link
inline constexpr size_t QM_HANDOFF_MAX_VERB = 32;
// Every single-line reply has at most 95 bytes; the controller formats them into 96.
inline constexpr size_t QM_HANDOFF_REPLY_BYTES = 96;
// Longest job-list reply (the IPC payload limit less one byte).
inline constexpr size_t QM_HANDOFF_LIST_BYTES = 65535;
// The group container's "run" folder may hold at most this many bytes so that
// "/controller.sock" still fits the 103-byte socket path.
inline constexpr size_t QM_HANDOFF_GROUP_DIR_MAX = 87;
inline constexpr char QM_HANDOFF_ENDPOINT[] = "controller";

// Verbs.
inline constexpr char QM_HANDOFF_DOWNLOAD_ADD[] = "download.add";
inline constexpr char QM_HANDOFF_TORRENT_ADD[] = "torrent.add";
inline constexpr char QM_HANDOFF_JOBS_LIST[] = "jobs.list";
inline constexpr char QM_HANDOFF_JOB_PAUSE[] = "job.pause";
inline constexpr char QM_HANDOFF_JOB_RESUME[] = "job.resume";
inline constexpr char QM_HANDOFF_CONTROLLER_STOP[] = "controller.stop";

// Reason words after "err ".
inline constexpr char QM_HANDOFF_BAD_REQUEST[] = "bad_request";
inline constexpr char QM_HANDOFF_UNSUPPORTED[] = "unsupported";
inline constexpr char QM_HANDOFF_INVALID_URL[] = "invalid_url";
inline constexpr char QM_HANDOFF_UNSUPPORTED_MAGNET[] = "unsupported_magnet";
inline constexpr char QM_HANDOFF_INVALID_MAGNET[] = "invalid_magnet";
inline constexpr char QM_HANDOFF_BUSY[] = "busy";
inline constexpr char QM_HANDOFF_START_FAILED[] = "start_failed";
inline constexpr char QM_HANDOFF_UNKNOWN_JOB[] = "unknown_job";
inline constexpr char QM_HANDOFF_NOT_RUNNING[] = "not_running";
inline constexpr char QM_HANDOFF_NOT_PAUSED[] = "not_paused";
inline constexpr char QM_HANDOFF_APP_NOT_RUNNING[] = "app_not_running";
inline constexpr char QM_HANDOFF_CONTROLLER_ERROR[] = "controller_error";

// Job states as the job list names them.
enum qm_job_state : uint32_t {
  QM_JOB_RUNNING = 0,  // its thread runs, no pause requested
  QM_JOB_PAUSING = 1,  // its thread runs, a pause was requested
  QM_JOB_PAUSED = 2,   // stopped by a pause or restored paused, not waiting to start
  QM_JOB_QUEUED = 3,   // restored to run again, waiting for a running slot
  QM_JOB_DONE = 4,
  QM_JOB_FAILED = 5,
};
// "running", "pausing", "paused", "queued", "done", "failed"; "unknown" above.
const char* qm_job_state_word(uint32_t state);

struct qm_handoff_entry {
  uint8_t key[20];  // deduplication key; a magnet link's is its 20-byte (v1) info hash
  uint32_t id;      // job number; 0 marks a free entry
  uint8_t running;
  uint8_t paused;
};

// Starts a job under number `id` for `text` (NUL-terminated, valid during the call).
typedef bool (*qm_handoff_start_fn)(void* ctx, uint32_t id, const char* text);

struct qm_handoff_registry {
  qm_handoff_entry entries[QM_HANDOFF_MAX_ENTRIES];
  uint64_t count;        // entries in use from the start of the table, freed holes included
  uint64_t max_running;  // at least 1
  uint32_t next_id;      // never 0
  qm_handoff_start_fn start;       // torrent jobs
  void* ctx;                       // passed to both hooks
  qm_handoff_start_fn start_http;  // download jobs; null: downloads are not supported
};

// Runtime directory: QM_RUNTIME_DIR when absolute; the application group container's "run"
// folder when it exists; "$XDG_RUNTIME_DIR/quaymarten" when that is absolute. Without either
// (su, ssh without a session, cron) a folder that no other user can make first:
// QM_HANDOFF_HOME_RUN below the user's home (qm_home_dir) when that is a folder of the user's
// own and the sockets' paths fit; else "/tmp/quaymarten-<euid>", where a folder that another
// user made first is passed over (false, with qm_handoff_dir_why naming its owner). With
// `create` the folder (and the missing ones above it below the home) is made with mode 0700
// and must then be the user's own private folder (see qm_handoff_dir_held). Without it only
// the path is found, and the IPC library refuses a folder that is not private.
bool qm_handoff_dir(char* buffer, size_t size, bool create);
// The runtime directory as qm_handoff_dir with `create` finds and makes it, held: the folder
// (O_PATH) that was made or found there, the user's own with mode 0700, for the endpoint to be
// opened through it (qm_ipc_server_open_at) and never by its path again. Empty, with
// qm_handoff_dir_why naming the folder, its owner or mode and what to do, when there is none;
// a folder another user made where the user's own belongs, or any folder inside another user's
// folder that XDG_RUNTIME_DIR names, is passed over.
qm::unique_fd qm_handoff_dir_held(char* buffer, size_t size);
// Why the last qm_handoff_dir of this thread found no runtime folder, for the user ("" when it
// found one or had nothing to say).
const char* qm_handoff_dir_why();
// What the last qm_handoff_dir of this thread passed over all the same, one line each ("" for
// nothing): root does not use a QM_RUNTIME_DIR or XDG_RUNTIME_DIR that it cannot judge trusted
// (sudo -E leaves a user's values), whatever kept it from being judged, and uses its own.
const char* qm_handoff_dir_note();
// The same note with each line led by "<program>: ", as the programs print it.
std::string qm_handoff_dir_note_of(const char* program);
// The runtime folder below a home, when no variable names one.
inline constexpr char QM_HANDOFF_HOME_RUN[] = "/.local/state/quaymarten/run";
bool qm_handoff_group_dir(const char* home, const char* group, char* buffer, size_t size,
                          bool create);

// Registry; all calls on the controller's main thread.
void qm_handoff_controller_init(qm_handoff_registry* registry, uint64_t max_running,
                                qm_handoff_start_fn start, void* ctx);
// Answers "download.add" and "torrent.add" (anything else "err bad_request"). Returns the
// reply length written into `reply`, or 0 when it does not fit `reply_size`.
size_t qm_handoff_handle(qm_handoff_registry* registry, const uint8_t* payload, size_t length,
                         char* reply, size_t reply_size);
uint64_t qm_handoff_running(const qm_handoff_registry* registry);
void qm_handoff_job_done(qm_handoff_registry* registry, uint32_t id, bool success);
void qm_handoff_job_pause(qm_handoff_registry* registry, uint32_t id);
bool qm_handoff_job_resume(qm_handoff_registry* registry, uint32_t id);
// Re-registers a job of the saved job list as paused.
bool qm_handoff_job_restore(qm_handoff_registry* registry, uint32_t id, bool is_http,
                            const char* source);

// URL checks. url_shape returns the end of the path (index of the first '?' or '#' after it,
// or the length) with `*path_start` at the path's first '/'; 0 when the text is refused.
size_t url_shape(const char* text, size_t* path_start);
bool qm_handoff_download_url_ok(const char* text);
bool qm_handoff_torrent_url_ok(const char* text);
void url_key(const char* text, uint8_t key[20]);
void url_key_bytes(const uint8_t* text, size_t length, uint8_t key[20]);
// qm_magnet_parse behind one more rule: a magnet text with a raw control byte (below 0x20, or
// 0x7F) is invalid, even in a parameter the parser ignores, since the text is written into the
// tab- and line-separated job list. A raw space or UTF-8 (a display name "My Movie") is kept.
int qm_handoff_magnet_parse(const char* text, qm_magnet* out);

// Client: true when the controller was reached (`reply` holds its reply, or "err bad_request"
// or "err controller_error"), false when not ("err app_not_running"). Uses static buffers:
// one call at a time per process.
bool qm_handoff_request(const char* dir, const char* verb, const char* text, uint64_t request_id,
                        uint32_t timeout_ms, char* reply, size_t reply_size);
bool qm_handoff_torrent_add(const char* dir, const char* text, uint64_t request_id,
                            uint32_t timeout_ms, char* reply, size_t reply_size);

// True when something listens on the endpoint `name` in `dir` (a server holds it, however busy).
bool qm_handoff_endpoint_open(const char* dir, const char* name);

// The running window of one installation, reached beside the controller in the runtime
// directory: its endpoint is "window-" and 16 hex digits of the installation prefix's key, so a
// window of another prefix is another application. Its one request, "window.show", shows and
// raises the window (a second start of the same installation asks it); only the window's own
// user reaches it.
inline constexpr char QM_HANDOFF_WINDOW_SHOW[] = "window.show";
// Replies besides "ok shown".
inline constexpr char QM_HANDOFF_WINDOW_CLOSING[] = "closing";        // it is ending already
inline constexpr char QM_HANDOFF_WINDOW_NOT_ANSWERING[] = "not_answering";  // its loop is busy
// Writes the endpoint name of the installation at `prefix`; false when it does not fit.
bool qm_handoff_window_endpoint(const char* prefix, char* name, size_t size);
// As qm_handoff_request, to the window of the installation at `prefix`.
bool qm_handoff_window_request(const char* dir, const char* prefix, const char* verb,
                               uint32_t timeout_ms, char* reply, size_t reply_size);
