// Texts from outside (application and host names, addresses, provider labels, rules, log lines)
// as the screens draw them: printable ASCII kept, UTF-8 continuation bytes dropped, any other
// byte shown as '?', so a foreign character shows as one '?' and nothing can steer the font.
#pragma once

#include <stddef.h>

// Copies the cleaned form of src (at most max_chars characters, and what fits in size bytes)
// into out, NUL-terminated; a null src gives "". Returns out.
char* qm_safe_text(char* out, size_t size, const char* src, size_t max_chars);
// The same for a source that need not be terminated: reads at most src_size bytes of it.
char* qm_safe_text_n(char* out, size_t size, const char* src, size_t src_size, size_t max_chars);

// Cuts a UTF-8 text in place to max_cells cells: a longer text becomes its first max_cells - 1
// cells and '~' (max_cells 0: the empty text). Cuts only between whole characters.
char* qm_text_cut(char* s, size_t size, size_t max_cells);
