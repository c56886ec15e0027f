// Strict UTF-8 validity (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <stddef.h>

bool qm_utf8_valid(const char* text, size_t length);
