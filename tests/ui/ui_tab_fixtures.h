// Sample records of the traffic and diagnose tabs for their tests and pictures: connection rows
// in every form (longest texts included), blocklists and diagnose reports.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ui/diagnose/diagnose.h"
#include "ui/traffic/blocklist.h"
#include "ui/traffic/traffic.h"

namespace qmui {

struct RowSpec {
  const char* app = "firefox";
  const char* remote = "203.0.113.10";
  const char* local = "192.168.1.20";
  const char* link = "Ethernet";
  const char* host = "";
  const char* provider = "";
  uint16_t remote_port = 443;
  uint16_t local_port = 50000;
  int32_t direction = 0;
  uint32_t count = 1;
  bool tcp = true;
};

inline qm_traffic_row make_row(const RowSpec& r) {
  qm_traffic_row row{};
  snprintf(row.app, sizeof row.app, "%s", r.app);
  snprintf(row.remote, sizeof row.remote, "%s", r.remote);
  snprintf(row.local, sizeof row.local, "%s", r.local);
  snprintf(row.link, sizeof row.link, "%s", r.link);
  snprintf(row.host, sizeof row.host, "%s", r.host);
  snprintf(row.provider, sizeof row.provider, "%s", r.provider);
  row.remote_port = r.remote_port;
  row.local_port = r.local_port;
  row.direction = r.direction;
  row.count = r.count;
  row.tcp = r.tcp;
  row.connected = r.direction != 2;
  return row;
}

// A host name of 255 bytes: labels of 63 letters.
inline std::string long_host() {
  std::string h;
  while (h.size() < 255) {
    if (!h.empty()) h += '.';
    h += std::string(63, static_cast<char>('a' + h.size() % 26));
  }
  h.resize(255);
  return h;
}

// A 150-byte host name: with "host:" it is still a rule (rules stop at 159 bytes).
inline std::string rule_host() {
  std::string h = std::string(63, 'q') + "." + std::string(63, 'r') + ".example.org";
  return h.substr(0, 150);
}

inline std::vector<qm_traffic_row> sample_traffic_rows() {
  static const std::string lh = long_host(), rh = rule_host();
  const char* kLongApp = "com.example.very.long.app.name";  // 30 characters
  const char* kLongLink = "Thunderbolt Ethernet Adapter 10";  // 31 bytes
  std::vector<qm_traffic_row> rows = {
      make_row({.app = "Safari", .remote = "1.1.1.1", .link = kLongLink, .host = rh.c_str(),
                .provider = "CLOUDFLARE", .count = 12}),
      make_row({.app = "Safari", .remote = "142.250.185.78", .link = "Wi-Fi",
                .host = "fra16s51-in-f14.1e100.net", .provider = "GOOGLE", .count = 3}),
      make_row({.app = "Safari", .remote = "2001:db8:85a3:1234:5678:8a2e:370:7334",
                .link = kLongLink, .count = 2, .tcp = false}),
      make_row({.app = kLongApp, .remote = "17.253.144.10", .link = kLongLink,
                .host = lh.c_str(), .provider = "APPLE", .count = 99999}),
      make_row({.app = "sshd", .remote = "*", .local = "0.0.0.0", .link = "",
                .remote_port = 0, .local_port = 22, .direction = 2}),
      make_row({.app = "sshd", .remote = "203.0.113.77", .local = "192.168.1.20",
                .link = "Ethernet", .remote_port = 51234, .local_port = 22, .direction = 1}),
      make_row({.app = "syncthing", .remote = "*",
                .local = "fd00:1234:5678:9abc:def0:1234:5678:9abc", .link = "",
                .remote_port = 0, .local_port = 22000, .direction = 2, .tcp = false}),
      make_row({.app = "\xC3\xBC" "bertool\x01", .remote = "203.0.113.200",
                .link = "USB Ethernet", .host = "cdn.example.net", .count = 4}),
  };
  for (int i = 0; i < 10; ++i) {
    char remote[32], host[64];
    snprintf(remote, sizeof remote, "198.51.100.%d", 10 + i);
    snprintf(host, sizeof host, "node%d.example.com", i);
    rows.push_back(make_row({.app = "transmission", .remote = remote, .link = "Wi-Fi",
                             .host = i % 2 ? host : "", .remote_port = static_cast<uint16_t>(51413 + i),
                             .tcp = i % 3 != 0}));
  }
  return rows;
}

// A few rules that cover some sample rows.
inline void add_sample_rules(qm_blocklist* list) {
  qm_blocklist_add(list, "ip:1.1.1.0/24");
  qm_blocklist_add(list, "host:example.net");
  qm_blocklist_add(list, "app:org.example.Tracker");
  qm_blocklist_add(list, "ip:2001:db8:ffff::/48");
}

// 20 rules (longest form included), invalid lines and dropped lines.
inline void fill_full_blocklist(qm_blocklist* list) {
  std::string longest = "host:" + rule_host();
  longest.resize(159);
  while (longest.back() == '.' || longest.back() == '-') longest.pop_back();
  qm_blocklist_add(list, longest.c_str());
  for (int i = 0; i < 16; ++i) {
    char rule[64];
    snprintf(rule, sizeof rule, "ip:10.%d.0.0/16", i);
    qm_blocklist_add(list, rule);
  }
  for (const char* bad : {"HOST:nas.lan", "ip:10.0.0.0/33", "block everything"}) {
    snprintf(list->invalid[list->invalid_count++], QM_BLOCK_TEXT, "%s", bad);
  }
  list->dropped = 7;
}

inline qm_diag_link sample_link(const char* name, const char* label, bool mobile) {
  qm_diag_link l{};
  snprintf(l.name, sizeof l.name, "%s", name);
  snprintf(l.label, sizeof l.label, "%s", label);
  l.mobile = mobile;
  l.mobile_allowed = mobile;
  l.ipv4 = true;
  return l;
}

inline void set_sample_links(qm_diag_view* v) {
  const qm_diag_link links[4] = {
      sample_link("enx00e04c6806ab", "Thunderbolt Ethernet Adapter 10", false),
      sample_link("wlp0s20f3", "Wi-Fi", false),
      sample_link("usb0", "iPhone USB", true),
      sample_link("enp3s0", "Ethernet", false),
  };
  qm_diag_set_links(v, links, 4);
}

inline void add_log_lines(qm_diag_report* r, int n) {
  for (int i = 0; i < n; ++i) {
    if (r->log_count == QM_DIAG_LOG_LINES) {
      memmove(r->log[0], r->log[1], (QM_DIAG_LOG_LINES - 1) * QM_DIAG_LOG_BYTES);
      --r->log_count;
    }
    char* line = r->log[r->log_count++];
    if (i % 7 == 3) {
      // Longer than a line holds: cut at the line's limit, as the worker's lines are.
      char full[192];
      snprintf(full, sizeof full,
               "10:%02d:%02d enx00e04c6806ab: download 941.3 Mbit/s (117.7 MB in 1.0 s, time "
               "window) and a long tail that reaches the end of the 127-byte line limit ok",
               i / 60, i % 60);
      snprintf(line, QM_DIAG_LOG_BYTES, "%.*s", int(QM_DIAG_LOG_BYTES - 1), full);
    } else {
      snprintf(line, QM_DIAG_LOG_BYTES, "10:%02d:%02d wlp0s20f3: ping 1.1.1.1 %d/20 replies",
               i / 60, i % 60, 20 - i % 3);
    }
  }
}

inline void make_running(qm_diag_report* r) {
  r->running = true;
  qm_diag_link* l = r->links;
  l[0].status = QM_DIAG_DONE;
  l[0].ping_done = true;
  l[0].ping_sent = 20;
  l[0].ping_received = 20;
  l[0].ping_min_ms = 3.2;
  l[0].ping_avg_ms = 4.6;
  l[0].ping_max_ms = 9.9;
  l[0].jitter_ms = 0.8;
  l[0].download_done = l[0].upload_done = true;
  l[0].download_rate = 117.6e6;
  l[0].upload_rate = 38.2e6;
  l[0].download_bytes = 117600000;
  l[0].upload_bytes = 10000000;
  l[1].status = QM_DIAG_DOWNLOAD_TEST;
  l[1].ping_done = true;
  l[1].ping_sent = 20;
  l[1].ping_received = 17;
  l[1].ping_min_ms = 11;
  l[1].ping_avg_ms = 24.4;
  l[1].ping_max_ms = 188;
  l[1].jitter_ms = 12.25;
  l[1].live_bytes = 12345678;
  l[2].status = QM_DIAG_SKIPPED;
  snprintf(l[2].message, sizeof l[2].message, "%s", "MOBILE DATA OFF");
  l[3].status = QM_DIAG_WAITING;
}

inline void make_finished(qm_diag_report* r, bool combined) {
  make_running(r);
  r->running = false;
  qm_diag_link* l = r->links;
  l[1].status = QM_DIAG_DONE;
  l[1].live_bytes = 0;
  l[1].download_done = l[1].upload_done = true;
  l[1].download_rate = 2.4e6;
  l[1].upload_rate = 0.61e6;
  l[1].download_bytes = 24000000;
  l[1].upload_bytes = 999;
  l[2].status = QM_DIAG_FAILED;
  l[2].message[0] = '\0';
  l[2].ping_done = true;
  l[2].ping_sent = 20;
  l[2].ping_received = 0;
  l[2].upload_bytes = 1500000;
  l[3].status = QM_DIAG_STOPPED;
  if (combined) {
    r->combined_download = r->combined_upload = true;
    r->combined_download_rate = 119.9e6;
    r->combined_upload_rate = 38.9e6;
  }
}

}  // namespace qmui
