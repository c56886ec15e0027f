#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "torrent/net/peer_address.h"

namespace {

// Whether the host part of a text (as the parser cuts it) is an address, or the parser refuses
// the text before it looks the host up.
bool no_lookup(const std::string& text) {
  std::string host;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return true;
    host = text.substr(1, close - 1);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return true;
    host = text.substr(0, colon);
  }
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

// Numeric texts only: a host name (a-f are letters too, and "1.2.3.4.5" is no address) would
// make the parser ask the resolver, which is on the network and takes its time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text)
    if (!(c == '[' || c == ']' || c == ':' || c == '.' || (c >= '0' && c <= '9') ||
          (c >= 'a' && c <= 'f')))
      c = '0';
  if (!no_lookup(text)) return 0;
  qm_peer_address a;
  if (qm_peer_address_parse(text.c_str(), &a)) {
    qm_peer_address_is_local(&a);
    qm_peer_address_is_public(&a);
  }
  return 0;
}
