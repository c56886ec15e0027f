// Rule texts come from the user and from blocklist.txt: a rule's canonical form parses to
// itself, an ip rule's address and prefix survive the round trip, and matching never reads
// outside its inputs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ui/traffic/blocklist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The functions read C strings: the text ends at the first NUL.
  const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
  char out[QM_BLOCK_TEXT];
  if (qm_block_rule(text.c_str(), out, sizeof out)) {
    char again[QM_BLOCK_TEXT];
    if (!qm_block_rule(out, again, sizeof again) || strcmp(out, again) != 0) abort();
    if (strncmp(out, "ip:", 3) == 0) {
      uint8_t a[16], b[16];
      int fa, fb, ba, bb;
      if (!cidr(out + 3, a, &fa, &ba)) abort();
      const std::string body = text.substr(text.find("ip:") + 3);
      if (!cidr(body.substr(0, body.find_last_not_of(" \t\n\v\f\r") + 1).c_str(), b, &fb, &bb))
        abort();
      if (fa != fb || ba != bb || memcmp(a, b, 16) != 0) abort();
    }
    // A small buffer never receives a cut rule.
    char small[8];
    memset(small, 'x', sizeof small);
    if (qm_block_rule(text.c_str(), small, sizeof small) && strlen(small) >= sizeof small) abort();
  }
  // A canonical address form parses to itself.
  uint8_t addr[16];
  int fam, bits;
  if (cidr(text.c_str(), addr, &fam, &bits)) {
    if ((fam != 4 && fam != 6) || bits < 0 || bits > (fam == 4 ? 32 : 128)) abort();
    char rule[QM_BLOCK_TEXT];
    if (!qm_block_rule(("ip:" + text).c_str(), rule, sizeof rule)) abort();
    uint8_t addr2[16];
    int fam2, bits2;
    if (!cidr(rule + 3, addr2, &fam2, &bits2) || fam2 != fam || bits2 != bits ||
        memcmp(addr, addr2, 16) != 0)
      abort();
  }
  // Matching with the input split into host and address.
  static auto* list = [] {
    auto* l = new qm_blocklist();
    qm_blocklist_add(l, "host:example.com");
    qm_blocklist_add(l, "ip:10.0.0.0/8");
    qm_blocklist_add(l, "ip:2001:db8::/33");
    qm_blocklist_add(l, "app:org.example");
    return l;
  }();
  const size_t cut = size > 0 ? data[0] % (text.size() + 1) : 0;
  const std::string host = text.substr(0, cut), address = text.substr(cut);
  (void)qm_blocklist_matches(list, host.c_str(), address.c_str());
  (void)qm_traffic_provider_from_ip(text.c_str());
  (void)qm_traffic_provider_from_host(text.c_str());
  return 0;
}
