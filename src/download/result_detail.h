// Per-thread reason text: a failed call may leave one English sentence saying why, which its
// caller takes right after the call. No allocation, no locking: each thread has its own text.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Stores `text` (static storage duration, not copied) as this thread's detail; NULL clears it.
void qm_result_detail_set(const char* text);
// Formats into this thread's 160-byte buffer (cut to 159 characters) and makes it the detail.
void qm_result_detail_set_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns this thread's detail (NULL when none) and clears it.
const char* qm_result_detail_take(void);

#ifdef __cplusplus
}
#endif
