// Rules for the relative paths a torrent may create: component safety and the order used to
// find files that would collide on a case-insensitive file system.
#pragma once

#include <stdint.h>

// True when `p[0..n)` is a safe path component of 1 to `max` bytes.
bool qm_meta_component_ok(const uint8_t* p, uint64_t n, uint64_t max);
// Path order: ASCII case folded, '/' below every other byte, a prefix first.
int qm_meta_path_compare(const char* a, uint64_t an, const char* b, uint64_t bn);
// True when `cur` names the same file as `prev` ignoring ASCII case, or lies below it.
bool qm_meta_path_conflict(const char* prev, uint64_t pn, const char* cur, uint64_t cn);
