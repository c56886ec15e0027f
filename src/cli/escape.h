// The one writer for texts that come from outside (interface names and labels, torrent names,
// object keys): escaped for text and JSON alike, and "[redacted]" when the text looks like a
// path or an address.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Writes at most `max_len` bytes of `text` (up to its NUL) escaped, between double quotes
// when `quoted` is true.
void qm_cli_string(FILE* stream, const char* text, size_t max_len, bool quoted);

// The same escaping of control characters and invalid UTF-8, without the redaction and with
// the double quote and the backslash as they are: for a server's text in a text report that is
// no path or address but may hold terminal escapes (an ETag, quotes and all).
void qm_cli_string_plain(FILE* stream, const char* text, size_t max_len);

// Decodes one UTF-8 character at s[0..n) (n >= 1): its length, or 0 when the bytes there are
// no valid, shortest-form sequence of a scalar value.
size_t qm_cli_utf8_decode(const unsigned char* s, size_t n, uint32_t* cp);
