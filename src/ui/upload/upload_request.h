// One upload job as the upload tab hands it to the upload worker, and the outcomes the worker
// reports back. The tab fills the form part (up to `part_size`); the shell the rest. The
// request never holds a secret: the keys go from the form to the keyring, never through here.
#pragma once

#include <stdint.h>

inline constexpr uint64_t QM_UPLOAD_DEFAULT_PART_SIZE = 16'777'216;  // 16 MiB

struct qm_upload_request {
  char source[4096];            // path of the file to upload
  char endpoint[300];           // S3 endpoint URL
  char region[64];
  char bucket[64];
  char key[1024];               // object key
  char profile[65];             // keyring credential profile
  char link_name[32];           // interface of the chosen link; empty = the system's route
  uint64_t mobile_limit_bytes;  // byte budget of a phone link, 0 = none
  uint64_t part_size;           // bytes, 16 MiB when the form has no choice
  bool delete_upload;           // delete the unfinished upload on the server instead
  const char* keychain_service;  // keyring service of the profile store; null = its default
  const char* credentials_file;  // read instead of the keyring when set
  const char* journal_dir;       // base folder of the upload journals; null = the state folder
  uint32_t timeout_s;            // per request, 0 = the S3 layer's default
  uint32_t max_attempts;         // per request, 0 = default
  uint32_t retry_base_ms;        // first retry delay, 0 = default
};

// How an upload job ended (0: none yet, or a progress report).
enum qm_gui_upload_outcome : int32_t {
  QM_UPLOAD_OUTCOME_NONE = 0,
  QM_UPLOAD_COMPLETE = 1,
  QM_UPLOAD_PAUSED = 2,          // the journal stays for resuming
  QM_UPLOAD_DELETED = 3,         // the unfinished upload was deleted on the server
  QM_UPLOAD_BUDGET = 4,          // the mobile-data limit is used up
  QM_UPLOAD_REFUSED = 5,         // the server answered 401 or 403
  QM_UPLOAD_NO_KEYS = 6,         // no credentials for the profile or file
  QM_UPLOAD_KEYRING_DENIED = 7,  // the keyring refused access or failed
  QM_UPLOAD_UNREACHABLE = 8,     // no HTTP answer at all after the retries
  QM_UPLOAD_SOURCE_CHANGED = 9,  // the file changed during the upload; the upload was deleted
  QM_UPLOAD_BUSY = 10,           // another upload of this file holds the journal
  QM_UPLOAD_INVALID = 11,        // the job's settings are invalid
  QM_UPLOAD_LOCAL_IO = 12,       // the file could not be read or the journal written
  QM_UPLOAD_SERVER_ERROR = 13,   // any other server or protocol failure
  QM_UPLOAD_NO_JOURNAL = 14,     // delete asked, but no journal of this file exists
};
inline constexpr int32_t QM_UPLOAD_OUTCOME_LAST = 14;
