// The status and interfaces reports against the kernel: counters as the kernel counts them,
// outside texts escaped or redacted in every form, JSON that a real JSON parser accepts.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/netns.h"
#include "common/support.h"

namespace {

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";

using Counters = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// Reads `ip -j -s link` (in `ns`, or here when empty).
Counters ip_counters(const std::string& ns) {
  std::vector<std::string> argv = {"ip"};
  if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
  argv.insert(argv.end(), {"-j", "-s", "link"});
  qmtest::RunResult j = qmtest::run(argv);
  qmtest::RunResult r = qmtest::run(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "for l in json.load(sys.stdin):\n"
       "  s=l['stats64']; print(l['ifname'], s['rx']['bytes'], s['tx']['bytes'])\n"},
      j.out);
  Counters out;
  std::istringstream in(r.out);
  std::string name;
  uint64_t rx, tx;
  while (in >> name >> rx >> tx) out[name] = {rx, tx};
  return out;
}

// Parses a status report with the JSON parser of Python: one line per interface holding
// id, label, rx and tx re-encoded as ASCII JSON. Empty when the text is not valid JSON.
std::vector<std::string> parse_report(const std::string& json) {
  qmtest::RunResult r = qmtest::run(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "d=json.load(sys.stdin)\n"
       "assert list(d)[0]=='schema_version' and d['schema_version']==1\n"
       "for i in d['interfaces']:\n"
       "  assert isinstance(i['rx_bytes'],str) and isinstance(i['generation'],str)\n"
       "  print(json.dumps([i['id'],i['label'],i['rx_bytes'],i['tx_bytes']]))\n"},
      json);
  std::vector<std::string> lines;
  if (r.status != 0) return lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(CliStatusReport, JsonCountersMatchTheKernel) {
  QM_REQUIRE(!qmtest::which("ip").empty(), "the ip program");
  Counters before = ip_counters("");
  qmtest::RunResult r = qmtest::run({kBin, "status", "--format", "json"});
  Counters after = ip_counters("");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = parse_report(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  std::map<std::string, std::pair<uint64_t, uint64_t>> seen;
  for (const auto& l : lines) {
    // ["name","label","rx","tx"]
    qmtest::RunResult p = qmtest::run(
        {"/usr/bin/python3", "-c", "import json,sys\nv=json.load(sys.stdin)\nprint(v[0],v[2],v[3])"}, l);
    std::istringstream in(p.out);
    std::string name;
    uint64_t rx, tx;
    ASSERT_TRUE(in >> name >> rx >> tx) << l;
    seen[name] = {rx, tx};
  }
  ASSERT_EQ(seen.count("lo"), 1u);
  for (const auto& [name, b] : before) {
    if (!after.count(name) || seen.size() >= 32) continue;
    ASSERT_EQ(seen.count(name), 1u) << name;
    // The kernel's counters only grow: ours must lie between the two readings around them.
    EXPECT_LE(b.first, seen[name].first) << name;
    EXPECT_GE(after[name].first, seen[name].first) << name;
    EXPECT_LE(b.second, seen[name].second) << name;
    EXPECT_GE(after[name].second, seen[name].second) << name;
  }
}

class NetnsCliReport : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
    ns_ = std::make_unique<qmtest::NetNs>("cli");
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
    ASSERT_TRUE(ns_->exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"}));
    const char* aliases[] = {
        "wan@home",             // an address: redacted
        "a/b \"q\" \\",         // slash inside, quote and backslash: escaped
        "x\xe2\x80\xaey",       // right-to-left override
        "bad\xff\x62yte",       // invalid UTF-8
        "/srv/uplink",          // a path: redacted
        "tab\tend",             // control character
    };
    for (int i = 0; i < 3; ++i) {
      const std::string l = qmtest::cat("l", std::to_string(2 * i)),
                      p = qmtest::cat("l", std::to_string(2 * i + 1));
      ASSERT_TRUE(ns_->ip({"link", "add", l, "type", "veth", "peer", "name", p}));
    }
    for (int i = 0; i < 6; ++i) {
      const std::string dev = qmtest::cat("l", std::to_string(i));
      ASSERT_TRUE(ns_->ip({"link", "set", dev, "alias", aliases[i]}));
      ASSERT_TRUE(ns_->ip({"link", "set", dev, "up"}));
    }
    ASSERT_TRUE(ns_->ip({"addr", "add", "198.18.3.1/24", "dev", "l0"}));
    // Some traffic from l0 to its peer l1, without ARP: a fixed neighbour with l1's address.
    ASSERT_TRUE(ns_->ip({"link", "set", "l1", "address", "02:00:00:00:0c:01"}));
    ASSERT_TRUE(ns_->ip({"neigh", "add", "198.18.3.9", "lladdr", "02:00:00:00:0c:01", "dev", "l0",
                         "nud", "permanent"}));
    ASSERT_TRUE(ns_->exec({"/usr/bin/python3", "-c",
                           "import socket\n"
                           "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                           "for i in range(5): s.sendto(b'q'*100,('198.18.3.9',9))\n"}));
  }

  qmtest::RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns_->name(), kBin});
    return qmtest::run(args);
  }

  std::unique_ptr<qmtest::NetNs> ns_;
};

TEST_F(NetnsCliReport, OutsideTextsAreEscapedInEveryForm) {
  const char* expect_text[] = {
      "interface=l0 label=\"[redacted]\" index=",
      "interface=l1 label=\"a/b \\\"q\\\" \\\\\" index=",
      "interface=l2 label=\"x\\u202ey\" index=",
      "interface=l3 label=\"bad\\ufffdbyte\" index=",
      "interface=l4 label=\"[redacted]\" index=",
      "interface=l5 label=\"tab\\u0009end\" index=",
  };
  for (const char* cmd : {"status", "list"}) {
    qmtest::RunResult r = std::string(cmd) == "status" ? cli({"status"}) : cli({"interfaces", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* e : expect_text) EXPECT_NE(r.out.find(std::string("\n") + e), std::string::npos) << e << "\n" << r.out;
    // Nothing raw reaches the terminal.
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(r.out.find('\xff'), std::string::npos);
    EXPECT_EQ(r.out.find('\t'), std::string::npos);
  }

  Counters before = ip_counters(ns_->name());
  qmtest::RunResult j = cli({"--format", "json", "status"});
  Counters after = ip_counters(ns_->name());
  ASSERT_EQ(j.status, 0) << j.err;
  auto lines = parse_report(j.out);
  ASSERT_EQ(lines.size(), 7u) << j.out;  // lo and six links
  ASSERT_EQ(before, after) << "the namespace is quiet";
  EXPECT_EQ(before["l0"].second, 5u * 142u);  // the datagrams: 100 + UDP 8 + IPv4 20 + Ethernet 14
  EXPECT_EQ(before["l1"].first, 5u * 142u);
  std::map<std::string, std::string> by_id;
  for (const auto& l : lines) by_id[l.substr(0, l.find(','))] = l;
  auto row = [&](const std::string& n, const std::string& label) {
    return "[\"" + n + "\", \"" + label + "\", \"" + std::to_string(before[n].first) + "\", \"" +
           std::to_string(before[n].second) + "\"]";
  };
  EXPECT_EQ(by_id["[\"lo\""], row("lo", "unknown interface"));
  EXPECT_EQ(by_id["[\"l0\""], row("l0", "[redacted]"));
  EXPECT_EQ(by_id["[\"l1\""], row("l1", "a/b \\\"q\\\" \\\\"));
  EXPECT_EQ(by_id["[\"l2\""], row("l2", "x\\u202ey"));
  EXPECT_EQ(by_id["[\"l3\""], row("l3", "bad\\ufffdbyte"));
  EXPECT_EQ(by_id["[\"l4\""], row("l4", "[redacted]"));
  EXPECT_EQ(by_id["[\"l5\""], row("l5", "tab\\tend"));

  qmtest::RunResult one = cli({"interfaces", "show", "l3", "--format", "json"});
  ASSERT_EQ(one.status, 0);
  auto shown = parse_report(one.out);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], row("l3", "bad\\ufffdbyte"));

  // NDJSON is the form of the event stream only: the reports refuse it, in JSON.
  for (auto args : {std::vector<std::string>{"status", "--format", "ndjson"},
                    std::vector<std::string>{"--format", "ndjson", "interfaces", "list"}}) {
    qmtest::RunResult n = cli(args);
    EXPECT_EQ(n.status, 2);
    EXPECT_EQ(n.out, "");
    EXPECT_EQ(n.err, "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n");
    EXPECT_EQ(qmtest::run({"/usr/bin/python3", "-c", "import json,sys; json.loads(sys.stdin.read())"},
                          n.err).status, 0);
  }
}

}  // namespace
