// Helpers of the download, upload and diagnose tab glue that tests reach directly: the
// background pool the folder listings run on, a hook in front of every listing, and the file
// format of "mobile-data-off.txt".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "ui/download/download.h"

// Runs `task` on a small process-wide pool of background threads (started on first use, joined
// at exit). False when no thread could be started; the task then did not run.
bool qm_app_pool_post(std::function<void()> task);

// Called on the pool with the folder a listing is about to read, before it reads it. Tests
// install a hook that blocks to hold a listing back; null removes it.
typedef void (*qm_app_listing_hook_fn)(const char* path);
void qm_app_set_listing_hook(qm_app_listing_hook_fn hook);

// The CA bundle every later download started from the window trusts (null: the system's). For
// tests against a server with a certificate made at test time.
void qm_app_set_download_ca(const char* ca_file);

// UTF-16 units of valid UTF-8 text; -1 when the bytes are not UTF-8.
long qm_app_utf16_units(const char* s, size_t n);

// Which "mobile-data-off.txt" the window's list stands for, and for which part of it: the
// file's identity when it was read or last written here, the offset from which on the list
// took nothing (the lines past the eighth name, or past the 64 KiB that are read), and whether
// that part begins where the reading stopped short of a full list.
struct qm_mobile_off_file {
  bool present = false;  // a file was read or written
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_s = 0, mtime_ns = 0;
  uint64_t rest = 0;
  bool cut = false;
};

// Reads "mobile-data-off.txt" into the view's list (missing or unreadable: empty). Only the
// first 64 KiB are read; a longer file sets `mobile_off_cut`. A UTF-8 byte-order mark at the
// start is skipped. Lines split at line feeds, trimmed of spaces and tabs (and carriage
// returns at their end), empty lines and lines longer than 31 UTF-16 units skipped, at most 8
// names. A line that is not UTF-8 is skipped alone and sets `mobile_off_skipped`. Leaves the
// revision alone. `file`, when given, receives what a later write needs.
void qm_mobile_off_read(qm_gui_download* view, const char* path,
                        qm_mobile_off_file* file = nullptr);
// Writes the list, one name and a line feed each, replacing the file atomically. The part of
// the file that `file` says the list took nothing of follows unchanged, so no name the window
// did not read is lost (without `file`, or when the file changed meanwhile, that part is found
// by reading the file as it is now); `file` is updated to the new file. False when the file was
// not replaced, also when a file is there that cannot be read.
bool qm_mobile_off_write(const qm_gui_download* view, const char* path,
                         qm_mobile_off_file* file = nullptr);
