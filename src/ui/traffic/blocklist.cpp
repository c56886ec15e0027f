// Blocklist rules, the rule set, blocklist.txt and the provider tables.
#include "ui/traffic/blocklist.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ui/core/state_file.h"

namespace {

constexpr size_t kRuleBytes = 159;  // longest rule text
constexpr size_t kLineMax = 222;    // longest file line read
constexpr const char kInvalidPrefix[] = "# invalid (not used): ";
constexpr size_t kInvalidPrefixLen = sizeof kInvalidPrefix - 1;  // 22
constexpr const char kHeader[] =
    "# Quaymarten blocklist: host:NAME, ip:ADDR[/BITS], app:BUNDLE-ID-PREFIX\n";

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the first n bytes of s without the white space at their end.
size_t without_trailing_space(const char* s, size_t n) {
  while (n > 0 && is_space(static_cast<unsigned char>(s[n - 1]))) --n;
  return n;
}

// [begin, end) of s without white space at either end.
void trim(const char* s, size_t n, size_t* begin, size_t* end) {
  size_t b = 0;
  while (b < n && is_space(static_cast<unsigned char>(s[b]))) ++b;
  *begin = b;
  *end = b + without_trailing_space(s + b, n - b);
}

// A lower-case host name: 1 to 253 bytes, labels of 1 to 63 letters, digits and inner
// hyphens, at least one letter.
bool valid_host(const char* name, size_t n) {
  if (n < 1 || n > 253) return false;
  bool letter = false;
  size_t label = 0;
  for (size_t i = 0; i <= n; ++i) {
    const unsigned char c = i < n ? static_cast<unsigned char>(name[i]) : '.';
    if (c == '.') {
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    if (!is_lower(c) && !is_digit(c) && c != '-') return false;
    letter = letter || is_lower(c);
    ++label;
  }
  return letter;
}

bool parse_address(const char* s, uint8_t out[16], int* family) {
  if (inet_pton(AF_INET, s, out) == 1) {
    *family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, s, out) == 1) {
    *family = 6;
    return true;
  }
  return false;
}

bool prefix_equal(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

// Appends a copy of s (n bytes, at most 159) to invalid unless it is there; counts it in
// dropped when it is too long or there is no room.
void keep_invalid(qm_blocklist* list, const char* s, size_t n) {
  if (n == 0) return;
  if (n > kRuleBytes) {
    ++list->dropped;
    return;
  }
  for (uint64_t i = 0; i < list->invalid_count; ++i)
    if (strlen(list->invalid[i]) == n && memcmp(list->invalid[i], s, n) == 0) return;
  if (list->invalid_count >= QM_BLOCK_INVALID_MAX) {
    ++list->dropped;
    return;
  }
  memcpy(list->invalid[list->invalid_count], s, n);
  list->invalid[list->invalid_count][n] = '\0';
  ++list->invalid_count;
}

int64_t find_rule(const qm_blocklist* list, const char* canonical) {
  for (uint64_t i = 0; i < list->count && i < QM_BLOCK_RULE_MAX; ++i)
    if (strcmp(list->rules[i], canonical) == 0) return static_cast<int64_t>(i);
  return -1;
}

// Appends a canonical rule (room checked by the caller) with its parsed form.
void append_rule(qm_blocklist* list, const char* canonical) {
  const uint64_t i = list->count;
  memcpy(list->rules[i], canonical, strlen(canonical) + 1);
  qm_block_parsed& p = list->parsed_rules[i];
  memset(&p, 0, sizeof p);
  int fam = 0, bits = 0;
  if (strncmp(canonical, "ip:", 3) == 0 && cidr(canonical + 3, p.address, &fam, &bits)) {
    p.family = static_cast<uint8_t>(fam);
    p.bits = static_cast<uint8_t>(bits);
  }
  if (list->parsed == i) list->parsed = i + 1;
  list->count = i + 1;
}

// A load in progress: the list, and the rules taken so far by hash, so that each line costs
// one lookup instead of a comparison with every rule held (4,096 distinct rules would take
// 4,096 x 4,096 / 2 comparisons on the window's main thread while it starts).
constexpr size_t kLoadSlots = 2 * QM_BLOCK_RULE_MAX;  // a power of two, at most half full
static_assert((kLoadSlots & (kLoadSlots - 1)) == 0 && QM_BLOCK_RULE_MAX < 65535);

struct load_state {
  qm_blocklist* list;
  uint16_t slots[kLoadSlots];  // rule index + 1; 0 is free
};

// The table is keyed with a secret drawn once per process: a file cannot be written so that
// its rules share one slot (with a hash known in advance, 4,095 such rules made every further
// rule compare with all of them and the window's start stalled for seconds).
struct hash_key {
  std::atomic<uint64_t> k0, k1;
  hash_key() {
    uint64_t k[2] = {};
    if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      // No kernel randomness: the clock and this object's address are still not known to
      // whoever wrote the file.
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      k[0] ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^ uint64_t(ts.tv_sec);
      k[1] ^= reinterpret_cast<uintptr_t>(this) * 0xc2b2ae3d27d4eb4full;
    }
    k0 = k[0];
    k1 = k[1];
  }
};

hash_key& table_key() {
  static hash_key key;
  return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// SipHash-1-3 of a NUL-terminated text under the process's key.
uint64_t text_hash(const char* s) {
  const hash_key& key = table_key();
  const uint64_t k0 = key.k0.load(std::memory_order_relaxed);
  const uint64_t k1 = key.k1.load(std::memory_order_relaxed);
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  const size_t n = strlen(s);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    memcpy(&m, s + i, 8);  // little-endian machines only, as everywhere in this build
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = uint64_t{n & 0xFF} << 56;
  for (size_t j = 0; i + j < n; ++j) last |= uint64_t{static_cast<unsigned char>(s[i + j])} << (8 * j);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Takes the canonical rule unless it is held already. With no room left, a rule that is not
// held is counted in `dropped` instead: it would vanish at the next save, which a repeat of a
// held rule does not (the lookup is one probe sequence, not a comparison with every rule).
void take_rule(load_state* st, const char* canonical) {
  constexpr size_t mask = kLoadSlots - 1;
  size_t i = static_cast<size_t>(text_hash(canonical)) & mask;
  for (; st->slots[i]; i = (i + 1) & mask)
    if (strcmp(st->list->rules[st->slots[i] - 1], canonical) == 0) return;
  if (st->list->count >= QM_BLOCK_RULE_MAX) {
    ++st->list->dropped;
    return;
  }
  st->slots[i] = static_cast<uint16_t>(st->list->count + 1);
  append_rule(st->list, canonical);
}

void load_line(void* ctx, const char* text, size_t n) {
  auto* st = static_cast<load_state*>(ctx);
  qm_blocklist* list = st->list;
  n = strnlen(text, n);  // a NUL byte ends the line's text, as for every reader of the file
  size_t b = 0;
  while (b < n && is_space(static_cast<unsigned char>(text[b]))) ++b;
  const char* s = text + b;
  n -= b;
  if (n >= kInvalidPrefixLen && memcmp(s, kInvalidPrefix, kInvalidPrefixLen) == 0) {
    // Only trailing space is stripped: the saved text began right after the prefix. A prefix
    // followed by blanks alone (a CRLF file leaves a CR) holds nothing and is ignored.
    const char* rest = s + kInvalidPrefixLen;
    keep_invalid(list, rest, without_trailing_space(rest, n - kInvalidPrefixLen));
    return;
  }
  const char* hash = static_cast<const char*>(memchr(s, '#', n));
  if (hash) n = static_cast<size_t>(hash - s);
  char line[kLineMax + 1];
  memcpy(line, s, n);
  line[n] = '\0';
  char canonical[QM_BLOCK_TEXT];
  if (qm_block_rule(line, canonical, sizeof canonical)) {
    take_rule(st, canonical);
    return;
  }
  keep_invalid(list, line, without_trailing_space(line, n));
}

// An over-long line is neither a rule nor an invalid line. A comment stays what it is; any
// other such line is counted, since the next save would lose what it holds.
void load_too_long(void* ctx, const char* head, size_t n) {
  size_t b = 0;
  while (b < n && is_space(static_cast<unsigned char>(head[b]))) ++b;
  if (b < n && head[b] == '#') return;
  ++static_cast<load_state*>(ctx)->list->dropped;
}

}  // namespace

const qm_provider_row qm_provider_ip_rows[QM_PROVIDER_IP_ROWS] = {
    {"104.16.0.0/13", "CLOUDFLARE"},   {"172.64.0.0/13", "CLOUDFLARE"},
    {"173.245.48.0/20", "CLOUDFLARE"}, {"103.21.244.0/22", "CLOUDFLARE"},
    {"103.22.200.0/22", "CLOUDFLARE"}, {"103.31.4.0/22", "CLOUDFLARE"},
    {"141.101.64.0/18", "CLOUDFLARE"}, {"108.162.192.0/18", "CLOUDFLARE"},
    {"190.93.240.0/20", "CLOUDFLARE"}, {"188.114.96.0/20", "CLOUDFLARE"},
    {"197.234.240.0/22", "CLOUDFLARE"}, {"198.41.128.0/17", "CLOUDFLARE"},
    {"162.158.0.0/15", "CLOUDFLARE"},  {"131.0.72.0/22", "CLOUDFLARE"},
    {"1.1.1.0/24", "CLOUDFLARE"},      {"1.0.0.0/24", "CLOUDFLARE"},
    {"2400:cb00::/32", "CLOUDFLARE"},  {"2606:4700::/32", "CLOUDFLARE"},
    {"2803:f800::/32", "CLOUDFLARE"},  {"2405:b500::/32", "CLOUDFLARE"},
    {"2405:8100::/32", "CLOUDFLARE"},  {"2a06:98c0::/29", "CLOUDFLARE"},
    {"2c0f:f248::/32", "CLOUDFLARE"},  {"142.250.0.0/15", "GOOGLE"},
    {"172.217.0.0/16", "GOOGLE"},      {"216.58.192.0/19", "GOOGLE"},
    {"8.8.8.0/24", "GOOGLE"},          {"8.8.4.0/24", "GOOGLE"},
    {"2607:f8b0::/32", "GOOGLE"},      {"2a00:1450::/32", "GOOGLE"},
    {"2001:4860::/32", "GOOGLE"},      {"17.0.0.0/8", "APPLE"},
    {"151.101.0.0/16", "FASTLY"},      {"2a04:4e40::/32", "FASTLY"},
};

// Domains each provider serves from or names its hosts under (reverse names included).
const qm_provider_row qm_provider_host_rows[QM_PROVIDER_HOST_ROWS] = {
    {"google.com", "GOOGLE"},
    {"googleusercontent.com", "GOOGLE CLOUD"},
    {"1e100.net", "GOOGLE"},
    {"amazonaws.com", "AMAZON AWS"},
    {"cloudfront.net", "AMAZON CLOUDFRONT"},
    {"akamaitechnologies.com", "AKAMAI"},
    {"akamaiedge.net", "AKAMAI"},
    {"akamai.net", "AKAMAI"},
    {"fastly.net", "FASTLY"},
    {"cloudflare.com", "CLOUDFLARE"},
    {"cloudflare.net", "CLOUDFLARE"},
    {"apple.com", "APPLE"},
    {"icloud.com", "APPLE"},
    {"aaplimg.com", "APPLE"},
    {"microsoft.com", "MICROSOFT"},
    {"msedge.net", "MICROSOFT"},
    {"azure.com", "MICROSOFT AZURE"},
    {"cloudapp.net", "MICROSOFT AZURE"},
    {"facebook.com", "META"},
    {"fbcdn.net", "META"},
    {"your-server.de", "HETZNER"},
    {"hetzner.com", "HETZNER"},
    {"netcup.net", "NETCUP"},
    {"digitalocean.com", "DIGITALOCEAN"},
    {"linode.com", "AKAMAI LINODE"},
    {"github.com", "GITHUB"},
    {"githubusercontent.com", "GITHUB"},
    {"anthropic.com", "ANTHROPIC"},
    {"t-ipconnect.de", "DEUTSCHE TELEKOM"},
    {"a1.net", "A1 TELEKOM"},
    {"magenta.at", "MAGENTA"},
    {"drei.at", "DREI"},
};

bool cidr(const char* text, uint8_t address[16], int* family, int* bits) {
  if (!text) return false;
  const size_t n = strnlen(text, 64);
  if (n < 1 || n > 63) return false;
  char addr[64];
  memcpy(addr, text, n + 1);
  char* slash = strchr(addr, '/');
  if (slash) *slash = '\0';
  uint8_t bytes[16] = {};
  int fam = 0;
  if (!parse_address(addr, bytes, &fam)) return false;
  const int width = fam == 4 ? 32 : 128;
  int b = width;
  if (slash) {
    const char* num = slash + 1;
    char* end = nullptr;
    errno = 0;
    long v = strtol(num, &end, 10);
    if (end == num || *end != '\0' || errno != 0 || v < 0 || v > width) return false;
    b = static_cast<int>(v);
  }
  // Clear the bits past the prefix.
  for (int i = 0; i < width / 8; ++i) {
    const int keep = b - 8 * i;
    if (keep <= 0) bytes[i] = 0;
    else if (keep < 8) bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
  }
  if (address) memcpy(address, bytes, 16);
  if (family) *family = fam;
  if (bits) *bits = b;
  return true;
}

bool qm_block_rule(const char* text, char* out, size_t capacity) {
  if (!text || !out || capacity == 0) return false;
  size_t n = strlen(text);
  size_t b, e;
  trim(text, n, &b, &e);
  const char* s = text + b;
  n = e - b;
  if (n == 0 || n > kRuleBytes || n >= capacity) return false;
  char result[QM_BLOCK_TEXT];
  size_t len = 0;
  if (n > 5 && memcmp(s, "host:", 5) == 0) {
    memcpy(result, "host:", 5);
    for (size_t i = 5; i < n; ++i) result[i] = lower(s[i]);
    len = n;
    if (!valid_host(result + 5, n - 5)) return false;
  } else if (n > 3 && memcmp(s, "ip:", 3) == 0) {
    char body[64];
    if (n - 3 > 63) return false;
    memcpy(body, s + 3, n - 3);
    body[n - 3] = '\0';
    uint8_t bytes[16];
    int fam, bits;
    if (!cidr(body, bytes, &fam, &bits)) return false;
    char addr[INET6_ADDRSTRLEN];
    if (!inet_ntop(fam == 4 ? AF_INET : AF_INET6, bytes, addr, sizeof addr)) return false;
    const int width = fam == 4 ? 32 : 128;
    int w = bits < width ? snprintf(result, sizeof result, "ip:%s/%d", addr, bits)
                         : snprintf(result, sizeof result, "ip:%s", addr);
    if (w <= 0 || static_cast<size_t>(w) > kRuleBytes) return false;
    len = static_cast<size_t>(w);
  } else if (n > 4 && memcmp(s, "app:", 4) == 0) {
    for (size_t i = 4; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-' && c != '_') return false;
    }
    memcpy(result, s, n);
    len = n;
  } else {
    return false;
  }
  if (len >= capacity) return false;
  memcpy(out, result, len);
  out[len] = '\0';
  return true;
}

bool qm_blocklist_contains(const qm_blocklist* list, const char* text) {
  char canonical[QM_BLOCK_TEXT];
  if (!list || !qm_block_rule(text, canonical, sizeof canonical)) return false;
  return find_rule(list, canonical) >= 0;
}

bool qm_blocklist_add(qm_blocklist* list, const char* text) {
  char canonical[QM_BLOCK_TEXT];
  if (!list || !qm_block_rule(text, canonical, sizeof canonical)) return false;
  if (list->count >= QM_BLOCK_RULE_MAX || find_rule(list, canonical) >= 0) return false;
  append_rule(list, canonical);
  return true;
}

bool qm_blocklist_remove(qm_blocklist* list, uint64_t index) {
  if (!list || index >= list->count || list->count > QM_BLOCK_RULE_MAX) return false;
  const size_t later = static_cast<size_t>(list->count - index - 1);
  memmove(list->rules[index], list->rules[index + 1], later * QM_BLOCK_TEXT);
  memmove(&list->parsed_rules[index], &list->parsed_rules[index + 1],
          later * sizeof list->parsed_rules[0]);
  const bool fresh = list->parsed == list->count;
  --list->count;
  memset(list->rules[list->count], 0, QM_BLOCK_TEXT);
  list->parsed = fresh ? list->count : 0;
  return true;
}

bool qm_blocklist_matches(const qm_blocklist* list, const char* host, const char* address) {
  if (!list || list->count == 0) return false;
  uint8_t addr[16] = {};
  int fam = 0;
  const bool have_addr = address && *address && parse_address(address, addr, &fam);
  char h[256];
  size_t hn = 0;
  if (host) {
    while (hn < 255 && host[hn]) {
      h[hn] = lower(host[hn]);
      ++hn;
    }
    if (hn > 0 && h[hn - 1] == '.') --hn;
  }
  h[hn] = '\0';
  const uint64_t count = list->count < QM_BLOCK_RULE_MAX ? list->count : QM_BLOCK_RULE_MAX;
  const bool use_parsed = list->parsed == list->count;
  for (uint64_t i = 0; i < count; ++i) {
    const char* r = list->rules[i];
    if (use_parsed && r[0] == 'i') {
      const qm_block_parsed& p = list->parsed_rules[i];
      if (have_addr && p.family == fam && prefix_equal(p.address, addr, p.bits)) return true;
      continue;
    }
    if (hn > 0 && strncmp(r, "host:", 5) == 0) {
      const char* name = r + 5;
      const size_t nn = strnlen(name, QM_BLOCK_TEXT - 5);
      if (nn == hn && memcmp(h, name, nn) == 0) return true;
      if (hn > nn && h[hn - nn - 1] == '.' && memcmp(h + hn - nn, name, nn) == 0) return true;
    } else if (have_addr && strncmp(r, "ip:", 3) == 0) {
      uint8_t rule[16];
      int rf, bits;
      if (cidr(r + 3, rule, &rf, &bits) && rf == fam && prefix_equal(rule, addr, bits))
        return true;
    }
  }
  return false;
}

bool qm_blocklist_equal(const qm_blocklist* a, const qm_blocklist* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->count != b->count || a->invalid_count != b->invalid_count || a->dropped != b->dropped)
    return false;
  if (a->count > QM_BLOCK_RULE_MAX || a->invalid_count > QM_BLOCK_INVALID_MAX) return false;
  for (uint64_t i = 0; i < a->count; ++i)
    if (strncmp(a->rules[i], b->rules[i], QM_BLOCK_TEXT) != 0) return false;
  for (uint64_t i = 0; i < a->invalid_count; ++i)
    if (strncmp(a->invalid[i], b->invalid[i], QM_BLOCK_TEXT) != 0) return false;
  return true;
}

bool qm_blocklist_load(qm_blocklist* list, const char* path) {
  if (!list) return false;
  list->count = 0;
  list->invalid_count = 0;
  list->dropped = 0;
  list->parsed = 0;
  int fd;
  switch (qm_state_file_open(path, QM_BLOCK_FILE_MAX, &fd)) {
    case qm_state_open::absent: return true;
    case qm_state_open::refused: return false;
    case qm_state_open::ok: break;
  }
  // The whole file is read: rules past the 4,096th that are not among those held, and lines
  // over 222 bytes, are counted in `dropped` so the page can warn that the next save loses them.
  load_state st{list, {}};
  const bool ok = qm_state_file_lines(fd, kLineMax, &st, load_line, load_too_long);
  close(fd);
  return ok;
}

bool qm_blocklist_save(const qm_blocklist* list, const char* path) {
  if (!list || list->count > QM_BLOCK_RULE_MAX || list->invalid_count > QM_BLOCK_INVALID_MAX)
    return false;
  qm_state_writer w;
  if (!w.begin(path)) return false;
  w.put(kHeader);
  for (uint64_t i = 0; i < list->count; ++i) {
    w.put(list->rules[i], strnlen(list->rules[i], QM_BLOCK_TEXT - 1));
    w.put("\n", 1);
  }
  for (uint64_t i = 0; i < list->invalid_count; ++i) {
    w.put(kInvalidPrefix, kInvalidPrefixLen);
    w.put(list->invalid[i], strnlen(list->invalid[i], QM_BLOCK_TEXT - 1));
    w.put("\n", 1);
  }
  return w.commit();
}

void qm_blocklist_set_hash_key(uint64_t k0, uint64_t k1) {
  table_key().k0.store(k0, std::memory_order_relaxed);
  table_key().k1.store(k1, std::memory_order_relaxed);
}

uint64_t qm_blocklist_hash(const char* text) { return text ? text_hash(text) : 0; }

const char* qm_traffic_provider_from_ip(const char* address) {
  uint8_t addr[16];
  int fam;
  if (!address || !parse_address(address, addr, &fam)) return nullptr;
  for (const qm_provider_row& row : qm_provider_ip_rows) {
    uint8_t net[16];
    int rf, bits;
    if (cidr(row.key, net, &rf, &bits) && rf == fam && prefix_equal(net, addr, bits))
      return row.label;
  }
  return nullptr;
}

const char* qm_traffic_provider_from_host(const char* host) {
  if (!host || !*host) return nullptr;
  const size_t n0 = strnlen(host, 256);
  if (n0 >= 256) return nullptr;
  char h[256];
  for (size_t i = 0; i < n0; ++i) h[i] = lower(host[i]);
  size_t n = n0;
  if (n > 0 && h[n - 1] == '.') --n;
  for (const qm_provider_row& row : qm_provider_host_rows) {
    const size_t sn = strlen(row.key);
    if (sn == n && memcmp(h, row.key, n) == 0) return row.label;
    if (n > sn && h[n - sn - 1] == '.' && memcmp(h + n - sn, row.key, sn) == 0) return row.label;
  }
  return nullptr;
}
