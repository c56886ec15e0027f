// The journal loader over arbitrary text, for an upload and for an abort.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "s3/s3.h"
#include "s3/s3_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qm_s3_creds creds{};
  qm_s3_job job{};
  job.endpoint = "https://s3.example.com";
  job.bucket = "bucket";
  job.key = "a b/c";
  job.creds = &creds;
  job.part_size = 5 << 20;
  for (bool abort_mode : {false, true}) {
    qm_s3_result result{};
    qm::s3::ctx c;
    c.job = &job;
    c.result = &result;
    // 12 MiB in parts of 5 MiB makes three: 5, 5 and 2. The sizes set below must agree with this.
    c.source_stat.st_size = 12 << 20;
    c.part_count = 3;
    // Zeroed anew for each mode, so a part found done afterwards was marked by this parse and not
    // by the previous one.
    c.parts = static_cast<qm::s3::part*>(calloc(3, sizeof(qm::s3::part)));
    c.parts[0].size = c.parts[1].size = 5 << 20;
    c.parts[2].size = 2 << 20;
    qm::s3::parse_journal(&c, reinterpret_cast<const char*>(data), size, abort_mode);
    if (strnlen(c.upload_id, sizeof c.upload_id) >= sizeof c.upload_id) __builtin_trap();
    // A done part must carry a full hash, 64 characters being the hex form of 32 bytes.
    for (int i = 0; i < 3; i++)
      if (c.parts[i].done && strlen(c.parts[i].sha256) != 64) __builtin_trap();
    free(c.parts);
  }
  return 0;
}
