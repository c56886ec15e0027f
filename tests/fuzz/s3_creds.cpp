// Credentials text as a file holds it and as a keyring item holds it.
#include <cstdint>
#include <cstring>

#include "s3/s3.h"
#include "s3/s3_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm_s3_creds c;
  memset(&c, 0, sizeof c);
  if (qm::s3::creds_parse_file_text(reinterpret_cast<const char*>(data), size, &c) == 0) {
    if (!c.access_key[0] || !c.secret_key[0]) __builtin_trap();
    char out[2400];
    size_t n = qm_s3_creds_encode(&c, out, sizeof out);
    qm_s3_creds d;
    if (n && !qm_s3_creds_decode(out, n, &d)) __builtin_trap();
    if (n && memcmp(&c, &d, sizeof c) != 0) __builtin_trap();
  }
  qm_s3_creds_decode(data, size, &c);
  qm_s3_creds_wipe(&c);
  return 0;
}
