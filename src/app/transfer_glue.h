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

// Reads "mobile-data-off.txt" into the view's list (missing or unreadable: empty). Lines split
// at line feeds, trimmed of spaces and tabs, empty lines and lines longer than 31 UTF-16 units
// skipped, at most 8 names. A line that is not UTF-8 is skipped alone and sets
// `mobile_off_skipped`. Leaves the revision alone.
void qm_mobile_off_read(qm_gui_download* view, const char* path);
// Writes the list, one name and a line feed each, replacing the file atomically. False when
// the file was not replaced.
bool qm_mobile_off_write(const qm_gui_download* view, const char* path);
