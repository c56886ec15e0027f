// What the controller tests share: a controller process serving a destination folder and read
// back through its NDJSON events, its command-line clients, the job-list line format, the
// event shape checks, nginx for web jobs and the libtorrent checks for torrent jobs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/held_relay.h"
#include "common/nginx.h"
#include "common/support.h"
#include "handoff/handoff.h"

namespace ctltest {

using namespace std::chrono_literals;

inline const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
// The same program with the test hooks (tests/tools/quaymarten_hooked.cpp).
inline const std::string kHookedBin = std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked";

// How a controller is started: which program, under which command prefix (for example
// "ip netns exec NAME") and with which further environment.
struct Launch {
  std::string program = kBin;
  std::vector<std::string> prefix;
  std::map<std::string, std::string> env;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A controller serving `dest` from the runtime directory `rt`; its output goes to a log file.
struct Controller {
  std::string rt, dest, log;
  qmtest::Process proc;

  Controller(const std::string& runtime, const std::string& destination,
             const std::vector<std::string>& more = {}, const std::string& tag = "ctl",
             const Launch& launch = {})
      : rt(runtime), dest(destination), log(runtime + "/" + tag + ".log") {
    std::vector<std::string> argv = launch.prefix;
    argv.insert(argv.end(), {launch.program, "controller", "serve", "--destination", dest});
    argv.insert(argv.end(), more.begin(), more.end());
    auto env = launch.env;
    env["QM_RUNTIME_DIR"] = rt;
    proc = qmtest::Process(argv, env, log);
  }

  // The NDJSON lines printed so far (stderr lines start otherwise).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& l : lines_of(qmtest::read_file(log)))
      if (!l.empty() && l[0] == '{') out.push_back(l);
    return out;
  }
  std::string text() const { return qmtest::read_file(log); }

  // Waits until an event line contains every piece; returns it (empty on time-out).
  std::string wait_for(const std::vector<std::string>& pieces,
                       std::chrono::milliseconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      for (auto& e : events()) {
        bool all = true;
        for (auto& p : pieces) all = all && contains(e, p);
        if (all) return e;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return {};
  }

  std::string request(const std::string& verb, const std::string& text) const {
    char reply[QM_HANDOFF_REPLY_BYTES] = "";
    if (!qm_handoff_request(rt.c_str(), verb.c_str(), text.c_str(), 1, 5000, reply, sizeof reply))
      return "unreached";
    return reply;
  }
  std::string list() const {
    char reply[QM_HANDOFF_LIST_BYTES + 1] = "";
    qm_handoff_request(rt.c_str(), "jobs.list", "-", 1, 5000, reply, sizeof reply);
    return reply;
  }
  // The running job's bytes as the job list shows them.
  uint64_t bytes_of(uint32_t id) const {
    for (auto& l : lines_of(list())) {
      std::istringstream in(l);
      uint32_t n = 0;
      char kind = 0;
      std::string state;
      uint64_t bytes = 0;
      if (in >> n >> kind >> state >> bytes && n == id) return bytes;
    }
    return 0;
  }
  bool wait_bytes(uint32_t id, uint64_t at_least, std::chrono::milliseconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (bytes_of(id) >= at_least) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool listening() const { return !wait_for({"\"controller.listening\""}, 10s).empty(); }
  int stop() {
    request("controller.stop", "now");
    return proc.wait(30s);
  }
};

inline qmtest::RunResult cli(const std::string& rt, std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return qmtest::run(args, {}, {{"QM_RUNTIME_DIR", rt}});
}

inline std::string job_list_line(uint32_t id, char kind, char state, const std::string& name,
                          const std::string& source) {
  return "QMJ1\t" + std::to_string(id) + "\t" + kind + "\t" + state + "\t" + name + "\t" + source +
         "\n";
}

// Keys of every event line as a JSON parser reads them, in order, one line each.
inline std::string json_keys(const std::vector<std::string>& events) {
  std::string input;
  for (auto& e : events) input += e + "\n";
  auto r = qmtest::run({"/usr/bin/python3", "-c",
                        "import json,sys\n"
                        "for l in sys.stdin:\n"
                        "  print(','.join(json.loads(l).keys()))\n"},
                       input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

inline const std::map<std::string, std::string>& expected_keys() {
  static const std::map<std::string, std::string> m = {
      {"controller.listening", "schema_version,event"},
      {"jobs.untrusted", "schema_version,event"},
      {"job.restored", "schema_version,event,job,source,name,paused"},
      {"resume.reclaimed", "schema_version,event,name,status"},
      {"jobs.loaded", "schema_version,event,restored,ignored"},
      {"job.progress", "schema_version,event,job,bytes,total_bytes"},
      {"job.resumed", "schema_version,event,job"},
      {"job.waiting", "schema_version,event,job,reason"},
  };
  return m;
}

// Every event parses as JSON with its keys in the documented order.
inline void expect_well_formed(const std::vector<std::string>& events) {
  auto keys = lines_of(json_keys(events));
  ASSERT_EQ(keys.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& e = events[i];
    size_t a = e.find("\"event\":\"") + 9;
    std::string name = e.substr(a, e.find('"', a) - a);
    std::string want;
    if (name == "job.started")
      want = contains(e, "\"source\":\"download\"") ? "schema_version,event,job,source,name"
                                                   : "schema_version,event,job,source,infohash";
    else if (name == "job.finished")
      want = contains(e, "\"source\":\"download\"")
                 ? std::string("schema_version,event,job,source,status,name,committed_bytes,sha256") +
                       (contains(e, "\"failed_file\":") ? ",failed_file" : "") +
                       (contains(e, "\"cause\":") ? ",cause" : "")
                 : std::string("schema_version,event,job,status,infohash,verified_bytes") +
                       (contains(e, "\"lost_file\":") ? ",lost_file" : "") +
                       (contains(e, "\"failed_file\":") ? ",failed_file" : "") +
                       (contains(e, "\"refused_file\":") ? ",refused_file" : "") +
                       (contains(e, "\"lost_files\":") ? ",lost_files" : "") +
                       (contains(e, "\"cause\":") ? ",cause" : "") +
                       (contains(e, "\"limit\":") ? ",limit" : "") +
                       (contains(e, "\"reason\":") ? ",reason" : "");
    else if (name == "job.paused")
      want = std::string("schema_version,event,job,bytes,resumable") +
             (contains(e, "\"reason\":") ? ",reason" : "");
    else if (expected_keys().count(name))
      want = expected_keys().at(name);
    EXPECT_EQ(keys[i], want) << e;
  }
}

inline std::string field(const std::string& event, const std::string& key) {
  std::string k = "\"" + key + "\":";
  size_t a = event.find(k);
  if (a == std::string::npos) return "MISSING";
  a += k.size();
  if (event[a] == '"') return event.substr(a + 1, event.find('"', a + 1) - a - 1);
  return event.substr(a, event.find_first_of(",}", a) - a);
}

// ---------------------------------------------------------------------------------------
// Web jobs from nginx on loopback.

struct Web {
  qmtest::Nginx nginx;
  // In front of nginx: a job fetched through it can be held mid-download (held_url).
  qmtest::HeldRelay relay;
  qmtest::TempDir rt, dest;
  std::string log;
  // `directives` go into the server block as well (e.g. "max_ranges 0;").
  bool start(uint64_t slow_rate = 1048576, const std::string& directives = {}) {
    qmtest::NginxConfig cfg;
    cfg.slow_rate = slow_rate;
    log = rt / "access.log";
    cfg.extra_server = "    access_log " + log + ";\n";
    if (!directives.empty()) cfg.extra_server += "    " + directives + "\n";
    return nginx.start(cfg) && relay.start("127.0.0.1", nginx.port());
  }
  // The URL of `path` through the relay (nginx logs the same path).
  std::string held_url(const std::string& path) const { return relay.via(nginx.url(path)); }
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--allow-private-urls", "--ca-file", nginx.ca_file()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Body bytes nginx sent for `path`, from access-log line `from` on.
  uint64_t sent(const std::string& path, size_t from = 0) const {
    uint64_t total = 0;
    auto ls = lines_of(qmtest::read_file(log));
    for (size_t i = from; i < ls.size(); ++i) {
      if (!contains(ls[i], "GET " + path + " ")) continue;
      size_t q = ls[i].find("\" ", ls[i].find("GET "));
      std::istringstream in(ls[i].substr(q + 2));
      int code = 0;
      uint64_t bytes = 0;
      if (in >> code >> bytes) total += bytes;
    }
    return total;
  }
  size_t log_lines() const { return lines_of(qmtest::read_file(log)).size(); }
};

// ---------------------------------------------------------------------------------------
// Torrents from a libtorrent seed.

inline bool have_libtorrent() {
  return qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0;
}

inline std::string info_hash_hex(const std::string& torrent) {
  auto r = qmtest::run({"/usr/bin/python3", "-c",
                        "import libtorrent as lt,sys\n"
                        "print(lt.torrent_info(sys.argv[1]).info_hashes().v1)",
                        torrent});
  return r.out.substr(0, 40);
}

// Makes DIR/payload/NAME (`size` pseudo-random bytes) and DIR/t.torrent, a single-file torrent
// of it, with libtorrent.
inline bool make_single_file_torrent(const std::string& dir, const std::string& name, long size) {
  auto made = qmtest::run({"/usr/bin/python3", "-c",
                           "import libtorrent as lt, os, random, sys\n"
                           "d, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                           "os.makedirs(d + '/payload')\n"
                           "with open(d + '/payload/' + name, 'wb') as f:\n"
                           "  f.write(random.Random(size).randbytes(size))\n"
                           "fs = lt.file_storage()\n"
                           "lt.add_files(fs, d + '/payload/' + name)\n"
                           "ct = lt.create_torrent(fs, 32768)\n"
                           "lt.set_piece_hashes(ct, d + '/payload')\n"
                           "open(d + '/t.torrent', 'wb').write(lt.bencode(ct.generate()))\n",
                           dir, name, std::to_string(size)});
  EXPECT_EQ(made.status, 0) << made.err;
  return made.status == 0;
}

}  // namespace ctltest
