// The one writer for texts that come from outside (interface names and labels, torrent names,
// object keys): escaped for text and JSON alike, and "[redacted]" when the text looks like a
// path or an address.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Writes at most `max_len` bytes of `text` (up to its NUL) escaped, between double quotes
// when `quoted` is true.
void qm_cli_string(FILE* stream, const char* text, size_t max_len, bool quoted);
