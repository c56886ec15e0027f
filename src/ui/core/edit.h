// Editing of the fixed-size, NUL-terminated UTF-8 text fields of the desktop interface.
#pragma once

#include <stddef.h>

// Removes the last character of `s`: its trailing continuation bytes and the byte that starts
// it, but never anything before s[0] (a field holding only continuation bytes loses them one
// character at a time down to empty). True when something was removed.
bool qm_field_backspace(char* s);

// True when none of the `len` bytes is a control byte (below 0x20) or 0x7F.
bool qm_field_bytes_ok(const char* bytes, size_t len);
