// Blocklist of the traffic tab: the rule language (host:NAME, ip:ADDR[/BITS], app:ID) with its
// canonical form, the in-memory rule set, the file "blocklist.txt" that keeps it across runs
// (read by the network-extension provider too, so its syntax is fixed), and the two tables that
// name the network provider behind an address or a host name. Fixed records, no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t QM_BLOCK_RULE_MAX = 4096;  // rules held at most
inline constexpr size_t QM_BLOCK_INVALID_MAX = 64; // invalid file lines kept at most
inline constexpr size_t QM_BLOCK_TEXT = 160;       // bytes of one rule or line, with the NUL
inline constexpr uint64_t QM_BLOCK_FILE_MAX = 1048576;

// An ip rule as the matcher compares it; family 0 for other rules.
struct qm_block_parsed {
  uint8_t address[16];
  uint8_t family;  // 4, 6 or 0
  uint8_t bits;
};

struct qm_blocklist {
  uint64_t count;          // rules in use
  uint64_t invalid_count;  // kept invalid lines
  uint64_t dropped;        // invalid or unreadable lines of the file that were not kept
  char rules[QM_BLOCK_RULE_MAX][QM_BLOCK_TEXT];
  char invalid[QM_BLOCK_INVALID_MAX][QM_BLOCK_TEXT];
  // The rules parsed once for the matcher (a refresh matches 256 rows against up to 4,096
  // rules). Kept by add, remove and load; used only while `parsed` equals `count`, so code
  // that fills `rules` by itself is matched from the texts. Not part of the file or equality.
  uint64_t parsed;
  qm_block_parsed parsed_rules[QM_BLOCK_RULE_MAX];
};

// Checks a rule text (white space around it ignored) and writes its canonical form into out
// (capacity bytes, NUL-terminated). False, out untouched, for a null text or buffer, capacity 0
// or a text that is no rule. A canonical form maps to itself.
bool qm_block_rule(const char* text, char* out, size_t capacity);

// Address and prefix parser of the ip rules: "ADDR" or "ADDR/BITS", IPv4 dotted decimal or any
// IPv6 text form, 1 to 63 bytes. Writes 4 or 16 address bytes (bits past the prefix cleared),
// the family (4 or 6) and the prefix length. Any pointer may be null except text.
bool cidr(const char* text, uint8_t address[16], int* family, int* bits);

bool qm_blocklist_contains(const qm_blocklist* list, const char* text);
bool qm_blocklist_add(qm_blocklist* list, const char* text);
bool qm_blocklist_remove(qm_blocklist* list, uint64_t index);
// True when a host rule covers the host (or a parent domain of it) or an ip rule covers the
// address. Either may be null or empty; app rules never match here.
bool qm_blocklist_matches(const qm_blocklist* list, const char* host, const char* address);
bool qm_blocklist_equal(const qm_blocklist* a, const qm_blocklist* b);

// Reads "blocklist.txt" into the list. A missing file is an empty list (true). False for a
// symbolic link, a non-regular file, one over 1 MiB or a read error.
bool qm_blocklist_load(qm_blocklist* list, const char* path);
// Writes the list through a private temporary file that is synced and renamed over the path;
// on any failure the old file stays and false is returned.
bool qm_blocklist_save(const qm_blocklist* list, const char* path);

// The keyed hash that finds duplicate rules while a file loads, and (for tests and the benchmark)
// a way to replace the key drawn at random for each process. The load's results never depend
// on the key, only its speed does.
uint64_t qm_blocklist_hash(const char* text);
void qm_blocklist_set_hash_key(uint64_t k0, uint64_t k1);

// Provider label of an address text or a host name, or null when no table row names one.
const char* qm_traffic_provider_from_ip(const char* address);
const char* qm_traffic_provider_from_host(const char* host);

// The two tables, for tests: prefix or suffix and label of each row.
struct qm_provider_row {
  const char* key;
  const char* label;
};
inline constexpr size_t QM_PROVIDER_IP_ROWS = 34;
inline constexpr size_t QM_PROVIDER_HOST_ROWS = 32;
extern const qm_provider_row qm_provider_ip_rows[QM_PROVIDER_IP_ROWS];
extern const qm_provider_row qm_provider_host_rows[QM_PROVIDER_HOST_ROWS];
