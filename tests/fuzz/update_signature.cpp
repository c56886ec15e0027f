#include <cstddef>
#include <cstdint>
#include <cstring>

#include "update/internal.h"

// The signature field: the Base64 decoder over any text, and the whole field check over a
// release whose fields come from the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char sig[64];
  const char* text = reinterpret_cast<const char*>(data);
  const bool decoded = qm::update::decode_signature(text, size, sig);
  if (decoded && size != 86) __builtin_trap();
  qm_update_release r;
  memset(&r, 0, sizeof r);
  memcpy(&r, data, size < sizeof r ? size : sizeof r);
  // Nothing but the vendor's key can pass; any input must simply be refused safely.
  if (qm_update_verify_signature(&r, "linux")) __builtin_trap();
  return 0;
}
