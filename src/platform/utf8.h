// UTF-8: strict validity, one character at a time, and the characters no text from outside
// may bring to a terminal or a line.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Strict UTF-8 validity (no overlong forms, no surrogates, nothing above U+10FFFF).
bool qm_utf8_valid(const char* text, size_t length);
// Decodes the character at s[0..n): its length in bytes with *cp set, or 0 when the bytes start
// no valid character (by the same rules).
size_t qm_utf8_decode(const unsigned char* s, size_t n, uint32_t* cp);
// Characters that would break a line or a JSON string, act on a terminal, or turn the reading
// direction of a terminal: C0 and C1 controls, DEL, line and paragraph separators and the
// direction marks, embeddings, overrides and isolates.
bool qm_utf8_unsafe(uint32_t cp);
