// One torrent run: fetch a torrent from a magnet link, a .torrent URL or a local .torrent file
// into a destination folder over up to four network interfaces, optionally keep seeding it.
// The run blocks its caller's thread; progress comes back through the observer on that thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum qm_torrent_encryption : uint32_t {
  QM_TORRENT_ENC_PREFER = 0,   // offer encryption, accept plaintext
  QM_TORRENT_ENC_OFF = 1,      // never encrypt
  QM_TORRENT_ENC_REQUIRE = 2,  // refuse plaintext peers
};

enum qm_torrent_status : uint32_t {
  QM_TORRENT_OK = 0,
  QM_TORRENT_ARGUMENT = 1,
  QM_TORRENT_IO = 2,
  QM_TORRENT_CONFLICT = 3,
  QM_TORRENT_NETWORK = 4,
  QM_TORRENT_PROTOCOL = 5,
  QM_TORRENT_UNSUPPORTED = 6,
  QM_TORRENT_CANCELLED = 7,
  QM_TORRENT_TIMEOUT = 8,
  QM_TORRENT_NOMEM = 9,
  QM_TORRENT_INTEGRITY = 10,
  QM_TORRENT_BUDGET = 11,
  QM_TORRENT_RUNNING = 12,
};

enum qm_torrent_phase : uint32_t {
  QM_TORRENT_PHASE_SOURCE = 0,
  QM_TORRENT_PHASE_METADATA = 1,
  QM_TORRENT_PHASE_CHECKING = 2,
  QM_TORRENT_PHASE_DOWNLOADING = 3,
  QM_TORRENT_PHASE_SEEDING = 4,
  QM_TORRENT_PHASE_DONE = 5,
};

struct qm_torrent_config {
  uint32_t version;  // 2
  uint32_t timeout_ms;
  uint32_t max_peers;
  char source[8193];
  char destination[4097];
  uint64_t interface_count;
  char interfaces[4][32];
  uint64_t peer_count;
  char peers[16][64];
  char listen[64];
  uint8_t use_existing;
  uint8_t seed;
  uint8_t no_upload;
  uint8_t no_trackers;
  uint64_t max_total_bytes;
  uint64_t body_budget_bytes;
  uint64_t interface_budgets[4];
  uint8_t no_dht;
  uint8_t no_pex;
  uint8_t no_utp;
  uint8_t public_only;
  uint8_t lsd;
  uint32_t encryption;  // a qm_torrent_encryption
  uint64_t dht_bootstrap_count;
  char dht_bootstrap[8][64];
};
static_assert(sizeof(qm_torrent_config) == 14128);

struct qm_torrent_path {
  char interface[32];
  uint32_t index;
  uint32_t peers;
  uint32_t bind_failures;
  uint64_t received_bytes;
  uint64_t uploaded_bytes;
  uint8_t exhausted;
};
static_assert(sizeof(qm_torrent_path) == 72);

struct qm_torrent_snapshot {
  uint32_t version;  // 2
  uint64_t sequence;
  uint64_t start_ns;
  uint64_t now_ns;
  uint32_t phase;
  uint32_t status;
  uint8_t finished;
  uint8_t metadata_known;
  uint8_t private_;  // the metainfo's private flag ("private" is a C++ keyword)
  uint8_t infohash[20];
  char name[256];
  uint64_t total_bytes;
  uint64_t piece_length;
  uint32_t piece_count;
  uint32_t pieces_verified;
  uint32_t file_count;
  uint64_t verified_bytes;
  uint64_t adopted_bytes;
  uint64_t payload_received_bytes;
  uint64_t useful_received_bytes;
  uint64_t unverified_bytes;
  uint64_t duplicate_bytes;
  uint64_t hashfail_bytes;
  uint64_t metadata_bytes;
  uint64_t uploaded_bytes;
  uint32_t peers_connected;
  uint32_t peers_known;
  uint32_t peers_unchoking;
  uint32_t peers_interested;
  uint32_t trackers_ok;
  uint32_t trackers_failed;
  uint32_t meta_version;
  uint32_t dht_nodes;
  uint32_t peers_utp;
  uint32_t peers_encrypted;
  uint64_t peers_from_tracker;
  uint64_t peers_from_dht;
  uint64_t peers_from_pex;
  uint64_t peers_from_lsd;
  uint64_t peers_local_dropped;
  uint64_t peers_replaced;
  uint64_t metadata_blamed;
  uint64_t path_count;
  qm_torrent_path paths[4];
};
static_assert(sizeof(qm_torrent_snapshot) == 816);

typedef void (*qm_torrent_observer)(void* user, const qm_torrent_snapshot* snapshot);

// Returns a qm_torrent_status from 0 to 11. `cancel` (may be null) is read, never written;
// setting it to 1 from any thread stops the run. `final`, when given, is zeroed first and
// receives the last published snapshot.
uint32_t qm_torrent_run(const qm_torrent_config* config, const volatile uint8_t* cancel,
                        qm_torrent_observer observer, void* user, qm_torrent_snapshot* final);

// Which limit refused a torrent, so that the caller can say why a run ended "protocol",
// "unsupported" or "io" before any transfer.
enum qm_torrent_limit : uint32_t {
  QM_TORRENT_LIMIT_NONE = 0,
  QM_TORRENT_LIMIT_FILES = 1,          // real files in the torrent (4,096 at most)
  QM_TORRENT_LIMIT_PADDING_FILES = 2,  // padding files (as many as the real ones at most)
  QM_TORRENT_LIMIT_PATH_DEPTH = 3,     // components of one file's path
  QM_TORRENT_LIMIT_PATH_BYTES = 4,     // bytes of all file paths together
  QM_TORRENT_LIMIT_PIECES = 5,         // pieces (8,388,608 at most)
  QM_TORRENT_LIMIT_OPEN_FILES = 6,     // descriptors the process may open (RLIMIT_NOFILE)
};

struct qm_torrent_refusal {
  uint32_t limit;    // a qm_torrent_limit
  uint64_t count;    // how many the torrent has (open files: how many the run needs)
  uint64_t maximum;  // the limit in force
  // Open files: the most peers with which the run would fit the limit (fewer than it asked
  // for); 0 when no number of peers would.
  uint32_t peers_that_fit;
};

// The limit that refused the last run on this thread, if one did; taking it clears it. A new
// run clears it at its start.
bool qm_torrent_refusal_take(qm_torrent_refusal* out);
// "files", "padding_files", "path_depth", "path_bytes", "pieces", "open_files"; "none" for 0
// and "unknown" above.
const char* qm_torrent_limit_name(uint32_t limit);

// What ended a run at a file (or folder) of its destination.
enum qm_torrent_file_kind : uint32_t {
  QM_TORRENT_FILE_NONE = 0,
  // Lost ("io"): deleted or replaced under the name the run wrote it through, or not extended
  // or flushed to the disk, so that what the disk holds of it is unknown. None of its pieces
  // counts as verified; a later run that adopts it reads it from the disk.
  QM_TORRENT_FILE_LOST = 1,
  // A write or read of it failed ("io"), on a full disk, say; or it could not be made.
  QM_TORRENT_FILE_FAILED = 2,
  // Refused ("conflict"): not adopted (another user's file, a link, a file with a second
  // name), or a name that stands for another file of the torrent.
  QM_TORRENT_FILE_REFUSED = 3,
};

struct qm_torrent_file_report {
  uint32_t kind;     // a qm_torrent_file_kind
  uint32_t count;    // files the run lost so (`path` names the first, or the folder that held
                     // them); 1 for the other kinds
  char path[4097];   // inside the destination; a folder, or "." for the destination itself
  char why[192];     // what happened to it, in a few words
};

// The file at which the last run on this thread ended, if one did; taking it clears it. A new
// run clears it at its start.
bool qm_torrent_file_report_take(qm_torrent_file_report* out);

// For a caller that queues its runs (the controller): a run that finds too few descriptors
// left while other runs of the process hold some waits for them instead of failing "io" at
// once, calling `hook(arg, 1)` when it begins to wait and `hook(arg, 0)` when it got its room
// and goes on; the cancel byte ends a waiting run "cancelled" (with no second call). Called on
// the run's thread; per thread; null removes it.
typedef void (*qm_torrent_wait_fn)(void* arg, int waiting);
void qm_torrent_set_descriptor_wait(qm_torrent_wait_fn hook, void* arg);

// Called on the thread of a run with the name of the file or folder the torrent is about to
// make at the top of its destination (the first component of its paths), once its metadata is
// known and before any file is opened, so that the caller can keep that name from clashing
// with other work of its own. Non-zero refuses the name: the run ends with status 3
// (conflict) without touching the destination. Per thread; null removes it.
typedef int (*qm_torrent_storage_fn)(void* arg, const char* top_name, uint8_t use_existing);
void qm_torrent_set_storage_hook(qm_torrent_storage_fn hook, void* arg);

// The CA bundle (a PEM file) that this thread's runs check HTTPS servers against: the server
// of a .torrent link and HTTPS trackers. Null or empty: the system's. Per thread.
void qm_torrent_set_ca_file(const char* path);

// The libcurl result (a CURLcode) of the .torrent download that ended the last run on this
// thread "network": whether its server was never reached (refused, unreachable, timed out) or
// answered wrongly. -1 when the run did not end so, or when the server's address was refused as
// a private one. Taking it clears it; a new run clears it at its start.
int qm_torrent_fetch_error_take(void);

// Why a run passed over a tracker, or the .torrent link it was given, without sending it
// anything: a torrent or a server may not steer a run into the local network.
enum qm_torrent_pass_reason : uint32_t {
  QM_TORRENT_PASS_NONE = 0,
  // A local address (loopback, private, link-local) for a tracker URL that is not a plain
  // announce path: one with a query, a user name, or a path that does not end in "/announce".
  QM_TORRENT_PASS_LOCAL_NOT_ANNOUNCE = 1,
  // A redirect from a public address to a local one.
  QM_TORRENT_PASS_REDIRECT_TO_LOCAL = 2,
};

struct qm_torrent_passed_over {
  uint32_t reason;     // a qm_torrent_pass_reason
  uint8_t is_source;   // the .torrent link itself rather than a tracker
  char where[160];     // "host:port" of the URL: no scheme, path, query or user name
};

// What the last run on this thread passed over, the .torrent link first, then its trackers in
// order: up to `capacity` entries into `out` (may be null when 0); returns how many there were.
// Taking clears them; a new run clears them at its start.
uint32_t qm_torrent_passed_over_take(qm_torrent_passed_over* out, uint32_t capacity);
// "local_not_announce", "redirect_to_local"; "none" for 0 and "unknown" above.
const char* qm_torrent_pass_reason_name(uint32_t reason);

const char* qm_torrent_status_name(uint32_t status);
const char* qm_torrent_phase_name(uint32_t phase);
// True when the text belongs to this engine (a magnet link or a name ending in ".torrent").
bool qm_torrent_source_is_torrent(const char* text);
