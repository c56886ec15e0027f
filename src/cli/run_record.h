// What a controller job leaves in its destination folder that the job list does not say: the
// staging folders its download runs made, the size and SHA-256 of the file it was about to
// publish, and the top-level name its torrent took. Each job keeps these in a small
// append-only file ".qm-run-<job number>" beside the job list, written before the thing it
// records exists, so that a controller started after a crash can remove its own leftovers (and
// no one else's) and can tell its own finished file from another one of the same name.
//
// Lines: "stage <32 hex digits>", "publish <size> <64 hex digits> <file name>", "claim <name>".
// A line without its line feed (cut short by a crash) and any other line are ignored; the last
// "publish" and "claim" lines count.
//
// Only a record is read, written or removed: the user's own private regular file of at most
// QM_RUN_RECORD_MAX bytes whose every line is a record line or the start of one. Anything else
// under a record's name (a torrent's file, a folder, a link) is foreign and left as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

inline constexpr char QM_RUN_RECORD_PREFIX[] = ".qm-run-";
inline constexpr size_t QM_RUN_RECORD_MAX = 1048576;  // a larger record is not read

struct qm_run_record {
  std::vector<std::string> stages;  // 32 lower-case hexadecimal digits each
  bool published = false;
  uint64_t size = 0;
  uint8_t sha256[32]{};
  std::string file_name;  // the name the file was to be published under
  std::string claim;      // a torrent's top-level name; empty when none
};

// Every call takes the destination folder as an open descriptor: the controller keeps its folder
// pinned, so a folder replaced under it (by a link elsewhere, say) is never written through.

// Appends one line to the record of job `id`, creating it (mode 0600) when missing, and flushes
// it to disk. False when the name holds something foreign or the record cannot be written.
bool qm_run_record_stage(int destination, uint32_t id, const char* stage_hex);
bool qm_run_record_publish(int destination, uint32_t id, const char* file_name, uint64_t size,
                           const uint8_t sha256[32]);
bool qm_run_record_claim(int destination, uint32_t id, const char* name);

// Takes every whole line of a record's text into `out` (cleared first).
void qm_run_record_parse(const char* text, size_t length, qm_run_record* out);

// Reads the record of job `id`; false when there is none or the name holds something foreign.
bool qm_run_record_read(int destination, uint32_t id, qm_run_record* out);

// True when something that is not a record holds the record name of job `id`: that job keeps
// no record.
bool qm_run_record_foreign(int destination, uint32_t id);

// Removes the staging folders the record names (each only while it is a private folder that no
// run holds, as qm_download_resume_discard does) and, with `forget`, then the record itself,
// unless a named folder could not be removed (it stays listed for a later start). Something
// foreign under the record's name is never removed.
void qm_run_record_clear(int destination, uint32_t id, bool forget);

// The job numbers of every record in the destination folder.
std::vector<uint32_t> qm_run_record_list(int destination);

// Whether the file `name` in the folder (not followed when it is a symbolic link) is exactly
// the one a record describes. Hashing polls `stop`, which ends it with `stopped`.
enum class qm_published_file { same, other, stopped };
qm_published_file qm_published_file_check(int destination, const char* name, uint64_t size,
                                          const uint8_t sha256[32], bool (*stop)(void*),
                                          void* stop_arg);
