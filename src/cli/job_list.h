// The controller's job list ".qm-jobs": one job per line, "QMJ1\t%u\t%c\t%c\t%s\t%s\n" (magic,
// job number, 'h' download or 't' torrent, 'r' run again or 'p' paused, file name or "-",
// source). The loader and its fuzz target share the line reader below, so what one accepts
// the other has been tested on.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

inline constexpr char QM_JOB_LIST_MAGIC[] = "QMJ1";
inline constexpr size_t QM_JOB_LIST_MAX_FILE = 275200;  // 32 lines of 8,600 bytes
inline constexpr size_t QM_JOB_LIST_LINE_BUFFER = 8600;  // at most 8,598 bytes before the LF
inline constexpr size_t QM_JOB_LIST_MAX_NAME = 250;

struct qm_job_line {
  uint32_t id;
  uint8_t http;        // 'h'
  uint8_t paused;      // 'p'
  const char* name;    // NUL-terminated inside the reader's buffer; "-" for a torrent
  const char* source;  // NUL-terminated inside the reader's buffer, 1 to 8,192 bytes
};

// A file name a download may have: 1 to 250 bytes of ASCII letters, digits, '.', '-' and '_',
// neither beginning nor ending with '.'.
bool qm_job_file_name_ok(const char* name, size_t length);

// Job numbers as both the job list and the pause and resume requests write them: nothing but
// 1 to 10 decimal digits, value 1 to 4,294,967,295. A sign or blank (which strtoul would skip,
// turning "-4294967295" into 1) is refused.
bool qm_job_number_parse(const char* text, size_t length, uint32_t* out);

// Checks one line (without its line feed, which `line[length]` may hold: the line is changed in
// place, tabs and that byte becoming NULs). True with
// `out` filled when every field is valid; fields after the sixth are ignored.
bool qm_job_line_parse(char* line, size_t length, qm_job_line* out);

// Reads every line of `in` into `buffer` (QM_JOB_LIST_LINE_BUFFER bytes) and calls `take` for
// each line that passes qm_job_line_parse; `take` returns false when it ignores the line.
// Lines without a line feed, overlong lines and refused lines are counted. Returns the number
// of ignored lines; `*taken` receives the number accepted.
typedef bool (*qm_job_line_fn)(void* ctx, const qm_job_line* line);
size_t qm_job_list_read(FILE* in, char* buffer, qm_job_line_fn take, void* ctx, size_t* taken);
