// Run records of any bytes through the controller's record parser: every staging name it
// keeps is 32 lower-case hexadecimal digits (the only folders a start-up may remove), a
// publish line gives a valid file name, and a claim is one path component on one line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cli/job_list.h"
#include "cli/run_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > QM_RUN_RECORD_MAX) return 0;
  qm_run_record r;
  qm_run_record_parse(reinterpret_cast<const char*>(data), size, &r);
  for (const std::string& s : r.stages)
    if (s.size() != 32 || s.find_first_not_of("0123456789abcdef") != std::string::npos) abort();
  if (r.published && !qm_job_file_name_ok(r.file_name.c_str(), r.file_name.size())) abort();
  if (!r.published && (!r.file_name.empty() || r.size != 0)) abort();
  if (r.claim.size() > 255 || r.claim.find_first_of("/\n", 0) != std::string::npos ||
      r.claim.find('\0') != std::string::npos)
    abort();
  return 0;
}
