// The batch list of `download run-auto --batch-stdin`: one download per line, "NAME URL", each
// into the file NAME of one destination folder.
#pragma once

#include <stddef.h>

#include "download/foreground.h"

// Turns `list` into requests, each a copy of `tmpl` with its destination "FOLDER/NAME" and its
// URL. Lines end with LF (a CR before it is dropped); CRs and LFs at the start of a line are
// skipped. 0 with `*count` (1..max_items); 2 for a malformed line, a destination over 4,096
// bytes, two lines of one NAME, more than `max_items` items or none, and nothing is to run.
// On 2, `why` (when given) says which line and what is wrong; no URL is ever quoted.
int qm_cli_batch_parse(const char* list, size_t len, const qm_foreground_request& tmpl,
                       const char* folder, qm_foreground_request* items, size_t max_items,
                       size_t* count, char* why = nullptr, size_t why_size = 0);
