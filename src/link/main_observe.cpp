// qm-observe: takes one observation of the links and prints it, one interface a line.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "link/observation.h"
#include "link/vpn.h"

namespace {

// Names and labels come from outside: print control bytes, quotes and backslashes as escapes.
void put_text(const char* s, size_t cap) {
  for (size_t i = 0; i < cap && s[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') printf("\\x%02x", c);
    else putchar(c);
  }
}

}  // namespace

int main() {
  static qm_observation_registry registry;
  static qm_observation obs;
  const bool ok = qm_observe(&registry, &obs);
  printf("observation ns=%" PRIu64 " count=%" PRIu64 " truncated=%d usb_phone_present=%d complete=%s\n",
         obs.ns, obs.count, obs.truncated, obs.usb_phone_present, ok ? "true" : "false");
  for (uint64_t i = 0; i < obs.count && i < 32; ++i) {
    const qm_observation_path& p = obs.paths[i];
    printf("interface=");
    put_text(p.name, sizeof p.name);
    printf(" label=\"");
    put_text(p.label, sizeof p.label);
    printf("\" index=%u generation=%" PRIu64 " physical=%d up=%d running=%d ipv4=%d ipv6=%d rx_bytes=%" PRIu64
           " tx_bytes=%" PRIu64 "\n",
           p.index, p.generation, p.physical, p.up, p.running, p.ipv4, p.ipv6, p.rx, p.tx);
  }
  qm_vpn_result vpn;
  if (qm_vpn_detect(&vpn) == 0 && vpn.present)
    fprintf(stderr, "quaymarten: warning: %s\n", qm_vpn_message());
  if (fflush(stdout) != 0 || ferror(stdout)) return 6;
  return ok ? 0 : 6;
}
