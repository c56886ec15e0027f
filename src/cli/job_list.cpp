#include "cli/job_list.h"

#include <cstring>

#include "handoff/handoff.h"

namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

bool qm_job_file_name_ok(const char* name, size_t length) {
  if (!name || length == 0 || length > QM_JOB_LIST_MAX_NAME) return false;
  if (name[0] == '.' || name[length - 1] == '.') return false;
  for (size_t i = 0; i < length; ++i)
    if (!name_byte(name[i])) return false;
  return true;
}

bool qm_job_number_parse(const char* text, size_t length, uint32_t* out) {
  if (!text || length == 0 || length > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull) return false;
  if (out) *out = uint32_t(v);
  return true;
}

bool qm_job_line_parse(char* line, size_t length, qm_job_line* out) {
  if (!line || !out) return false;
  char* field[6];
  size_t size[6];
  size_t n = 0, start = 0;
  for (size_t i = 0; i <= length && n < 6; ++i) {
    if (i == length || line[i] == '\t') {
      field[n] = line + start;
      size[n] = i - start;
      ++n;
      if (i < length) line[i] = '\0';
      start = i + 1;
    } else if (line[i] == '\0') {
      return false;  // a NUL would cut the field short of what was written
    }
  }
  if (n < 6) return false;
  if (size[0] != 4 || memcmp(field[0], QM_JOB_LIST_MAGIC, 4) != 0) return false;
  if (!qm_job_number_parse(field[1], size[1], &out->id)) return false;
  if (size[2] != 1 || (field[2][0] != 'h' && field[2][0] != 't')) return false;
  if (size[3] != 1 || (field[3][0] != 'p' && field[3][0] != 'r')) return false;
  out->http = field[2][0] == 'h';
  out->paused = field[3][0] == 'p';
  if (out->http) {
    if (!qm_job_file_name_ok(field[4], size[4])) return false;
  } else if (size[4] != 1 || field[4][0] != '-') {
    return false;
  }
  if (size[5] == 0 || size[5] > QM_HANDOFF_MAX_TEXT) return false;
  // The sixth field ends at the line's end or at a seventh field's tab.
  field[5][size[5]] = '\0';
  out->name = field[4];
  out->source = field[5];
  return true;
}

size_t qm_job_list_read(FILE* in, char* buffer, qm_job_line_fn take, void* ctx, size_t* taken) {
  size_t ignored = 0, accepted = 0;
  for (;;) {
    // Lengths come from the bytes read, not strlen, so a NUL inside a line cannot hide its end.
    size_t n = 0;
    int c = 0;
    while (n + 1 < QM_JOB_LIST_LINE_BUFFER && (c = getc(in)) != EOF) {
      buffer[n++] = char(c);
      if (c == '\n') break;
    }
    if (n == 0) break;
    buffer[n] = '\0';
    if (buffer[n - 1] != '\n') {
      ++ignored;
      if (n + 1 >= QM_JOB_LIST_LINE_BUFFER) {  // filled the buffer: skip the rest of the line
        while ((c = getc(in)) != EOF && c != '\n') {
        }
        if (c == EOF) break;
        continue;
      }
      break;  // the last line has no line feed
    }
    qm_job_line line;
    if (qm_job_line_parse(buffer, n - 1, &line) && take(ctx, &line))
      ++accepted;
    else
      ++ignored;
  }
  if (taken) *taken = accepted;
  return ignored;
}
