#include <cstddef>
#include <cstdint>
#include <string>

#include "torrent/net/peer_address.h"

// Numeric texts only: a host name would make the parser ask the resolver.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text)
    if (!(c == '[' || c == ']' || c == ':' || c == '.' || (c >= '0' && c <= '9') ||
          (c >= 'a' && c <= 'f')))
      c = '0';
  qm_peer_address a;
  if (qm_peer_address_parse(text.c_str(), &a)) {
    qm_peer_address_is_local(&a);
    qm_peer_address_is_public(&a);
  }
  return 0;
}
