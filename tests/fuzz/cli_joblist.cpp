// Job lists of any bytes through the controller's line reader and the registry restore it
// feeds: every line is counted once (taken or ignored), and every taken line has a valid
// number, kind, state, file name and a source without tabs, line feeds or NULs.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/job_list.h"
#include "handoff/handoff.h"

namespace {

qm_handoff_registry reg;

bool take(void*, const qm_job_line* line) {
  if (line->id == 0 || !line->name || !line->source) abort();
  const size_t n = strlen(line->name), s = strlen(line->source);
  if (line->http ? !qm_job_file_name_ok(line->name, n) : strcmp(line->name, "-") != 0) abort();
  if (s == 0 || s > QM_HANDOFF_MAX_TEXT || strpbrk(line->source, "\t\n")) abort();
  return qm_handoff_job_restore(&reg, line->id, line->http, line->source);
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > QM_JOB_LIST_MAX_FILE) return 0;
  qm_handoff_controller_init(&reg, 2, [](void*, uint32_t, const char*) { return true; }, nullptr);
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (size && data[size - 1] != '\n') ++lines;
  static char buffer[QM_JOB_LIST_LINE_BUFFER];
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size ? size : 1, "r");
  if (!in) return 0;
  size_t taken = 0;
  const size_t ignored = size ? qm_job_list_read(in, buffer, take, nullptr, &taken) : 0;
  fclose(in);
  if (taken + ignored != lines || taken > QM_HANDOFF_MAX_ENTRIES) abort();
  return 0;
}
