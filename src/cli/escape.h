// The one writer for texts that come from outside (interface names and labels, torrent names,
// object keys): escaped for text and JSON alike, and "[redacted]" when the text looks like a
// path or an address.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Writes at most `max_len` bytes of `text` (up to its NUL) escaped, between double quotes
// when `quoted` is true.
void qm_cli_string(FILE* stream, const char* text, size_t max_len, bool quoted);

// The same escaping of control characters and invalid UTF-8, without the redaction and with
// the double quote and the backslash as they are: for a server's text in a text report that is
// no path or address but may hold terminal escapes (an ETag, quotes and all).
void qm_cli_string_plain(FILE* stream, const char* text, size_t max_len);

// A JSON string of a text that need not be UTF-8 (an object key, an ETag): valid UTF-8 passes,
// any other byte becomes \ufffd so that the document stays parseable; control bytes and 0x7F
// become \u00XX, the double quote and the backslash get a backslash.
void qm_cli_json_string(FILE* stream, const char* text);
