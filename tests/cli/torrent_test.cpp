// `torrent run`: options into the engine's configuration, usage errors and exit codes, the
// progress and final reports (outside texts escaped, JSON read back by a real JSON parser), and
// whole runs: stopped by SIGINT, ended by the time-out, and fetched from a libtorrent seed.
#include "cli/torrent.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/owner_steps.h"
#include "common/support.h"
#include "common/torrent_peers.h"

namespace {

// The CliTorrentRun and interop tests start this built program as a child process, whereas the
// argument and report tests call the functions of qm::cli directly in the test process.
const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kLtPeer = std::string(QM_SOURCE_DIR) + "/tests/fixtures/lt_peer.py";
// Both usage lines are compared with the whole of standard error, so the closing newline and the
// order of the JSON members are part of what is tested.
const std::string kUsage = "Invalid command or option\n";
const std::string kUsageJson = "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n";

// What one call of torrent_parse left behind. The -1 in rc is neither of the results the tests
// expect (0 for accepted, 2 for a usage error), and config starts zeroed, so a non-zero field in
// it was set by the parser.
struct Parsed {
  int rc = -1;
  qm_torrent_config config{};
  qm::cli::torrent_view view{};
};

// Calls the parser as main would, with the program name as argument 0 and `input` standing in for
// standard input. The argument vector has no closing null pointer, so the parser has to go by the
// count it is given.
Parsed parse(std::vector<std::string> args, const std::string& input = {}) {
  std::vector<char*> argv = {const_cast<char*>("quaymarten")};
  for (std::string& a : args) argv.push_back(a.data());
  Parsed p;
  // English is the catalog before parsing starts; --locale replaces it, which is how the first
  // test below ends with "de".
  p.view.catalog = qm_catalog_english();
  FILE* in = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  // After the write the file position is at the end; without the rewind the parser would read an
  // empty input.
  rewind(in);
  p.rc = qm::cli::torrent_parse(int(argv.size()), argv.data(), in, &p.config, &p.view);
  fclose(in);
  return p;
}

// The shortest command line the parser accepts; `more` goes behind it, so a test need only name
// the options it is about.
std::vector<std::string> base(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"torrent", "run", "x.torrent", "--destination", "/tmp/d"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Options stand before, between and after the words "torrent", "run" and the source, which shows
// that the words are found by their order among themselves and not by their place in the argument
// list.
TEST(CliTorrentArgs, OptionsFillTheConfiguration) {
  Parsed p = parse({"--format", "json", "--no-dht", "torrent", "--seed", "run", "magnet:?xt=urn:btih:ab",
                    "--destination", "/srv/dl", "--peer", "127.0.0.1:6881", "--peer", "[::1]:7000",
                    "--interface", "eth0", "--interface", "wlan0:1000", "--max-total-bytes",
                    "18446744073709551615", "--body-budget-bytes", "5", "--encryption", "require",
                    "--dht-bootstrap", "10.0.0.1:6881", "--listen", "0.0.0.0:6881", "--lsd",
                    "--max-peers", "200", "--timeout", "4294967295", "--use-existing", "--no-upload",
                    "--no-trackers", "--no-pex", "--no-utp", "--progress", "--locale", "de"});
  ASSERT_EQ(p.rc, 0);
  const qm_torrent_config& c = p.config;
  // The configuration began as zeros, so the 2 shows that the parser fills in the version itself.
  EXPECT_EQ(c.version, 2u);
  EXPECT_STREQ(c.source, "magnet:?xt=urn:btih:ab");
  EXPECT_STREQ(c.destination, "/srv/dl");
  ASSERT_EQ(c.peer_count, 2u);
  EXPECT_STREQ(c.peers[1], "[::1]:7000");
  ASSERT_EQ(c.interface_count, 2u);
  EXPECT_STREQ(c.interfaces[0], "eth0");
  EXPECT_STREQ(c.interfaces[1], "wlan0");
  // Names and budgets are parallel arrays sharing an index. "eth0" has no colon and keeps budget
  // 0, while "wlan0:1000" is split into the name "wlan0" and the budget 1000, both at index 1.
  EXPECT_EQ(c.interface_budgets[0], 0u);
  EXPECT_EQ(c.interface_budgets[1], 1000u);
  // 18446744073709551615 is the largest 64-bit value and must not overflow; the number one higher
  // is among the refused ones in UsageErrors.
  EXPECT_EQ(c.max_total_bytes, UINT64_MAX);
  EXPECT_EQ(c.body_budget_bytes, 5u);
  EXPECT_EQ(c.encryption, uint32_t(QM_TORRENT_ENC_REQUIRE));
  ASSERT_EQ(c.dht_bootstrap_count, 1u);
  EXPECT_STREQ(c.dht_bootstrap[0], "10.0.0.1:6881");
  EXPECT_STREQ(c.listen, "0.0.0.0:6881");
  EXPECT_EQ(c.max_peers, 200u);
  EXPECT_EQ(c.timeout_ms, UINT32_MAX);
  // --lsd passes here because --listen is given too; without it the same option is a usage error.
  EXPECT_TRUE(c.seed && c.use_existing && c.no_upload && c.no_trackers && c.no_dht && c.no_pex &&
              c.no_utp && c.lsd);
  // None of the options above stands for public_only, so it has to keep its zero.
  EXPECT_EQ(c.public_only, 0);
  EXPECT_TRUE(p.view.json && !p.view.ndjson && p.view.progress);
  EXPECT_STREQ(p.view.catalog->code, "de");

  // Defaults stay zero; the last value of a repeated option counts, but text never undoes JSON.
  Parsed d = parse(base({"--timeout", "0", "--timeout", "7", "--format", "ndjson", "--format", "text"}));
  ASSERT_EQ(d.rc, 0);
  // The earlier "--timeout 0" is a valid value that is then overwritten by 7. This differs from
  // --max-peers and --max-total-bytes, where 0 is refused.
  EXPECT_EQ(d.config.timeout_ms, 7u);
  EXPECT_EQ(d.config.max_peers, 0u);
  EXPECT_EQ(d.config.interface_count, 0u);
  // ndjson sets both flags, and the later "--format text" clears neither.
  EXPECT_TRUE(d.view.json && d.view.ndjson);
}

// The source is the first line of standard input with carriage returns dropped; what follows the
// newline is not looked at.
TEST(CliTorrentArgs, SourceFromStandardInput) {
  Parsed p = parse({"torrent", "run", "--source-stdin", "--destination", "d"}, "magnet:?xt=urn:btih:ab\r\nrest");
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.config.source, "magnet:?xt=urn:btih:ab");
  // 8192 bytes is the longest source accepted, and one more is refused. The input needs no newline
  // at its end, as this case has none.
  const std::string longest(8192, 'a');
  struct Case {
    std::string input;
    // A tab or the byte 0x7f makes the source invalid. A carriage return is dropped instead, so
    // "\r\r\n" becomes an empty source and is refused, while "a\rb" is accepted as "ab".
    int rc;
  } cases[] = {{"a\tb\n", 2}, {"\n", 2}, {"", 2}, {"\r\r\n", 2}, {"a\x7f", 2}, {longest, 0},
               {longest + "a", 2}, {"a\rb", 0}};
  for (const Case& c : cases) {
    Parsed q = parse({"torrent", "run", "--source-stdin", "--destination", "d"}, c.input);
    EXPECT_EQ(q.rc, c.rc) << c.input.size();
    if (c.rc == 0 && c.input == "a\rb") { EXPECT_STREQ(q.config.source, "ab"); }
  }
}

TEST(CliTorrentArgs, UsageErrors) {
  // One byte over the 8192 that SourceFromStandardInput accepts, so the same limit is held for a
  // source given as a word.
  const std::string arg_too_long(8193, 'a');
  // Several values lie one step outside a range whose edge the first test accepts: 201 peers
  // against 200, a time-out of 4294967296 against 4294967295, and a byte limit of
  // 18446744073709551616 against 18446744073709551615. Keep such pairs together when a limit
  // changes.
  const std::vector<std::vector<std::string>> bad = {
      {"torrent", "run", "--destination", "d"},                                    // no source
      {"torrent", "run", "s", "--source-stdin", "--destination", "d"},             // two sources
      {"torrent", "run", "s"},                                                     // no destination
      {"torrent", "run", "s", "--destination", ""},
      {"torrent", "run", "s", "--destination", std::string(4097, 'd')},
      {"torrent", "run", "s", "t", "--destination", "d"},                          // fourth word
      {"x", "torrent", "run", "s", "--destination", "d"},
      {"torrent", "run", arg_too_long, "--destination", "d"},
      {"torrent", "run", "s", "--destination", "d", "--timeout"},                  // value missing
      {"torrent", "run", "s", "--destination", "d", "--bogus", "1"},
      {"torrent", "run", "s", "--destination", "d", "--lsd"},                      // lsd needs listen
      {"torrent", "run", "s", "--destination", "d", "--max-peers", "0"},
      {"torrent", "run", "s", "--destination", "d", "--max-peers", "201"},
      {"torrent", "run", "s", "--destination", "d", "--timeout", "4294967296"},
      {"torrent", "run", "s", "--destination", "d", "--timeout", "+5"},
      {"torrent", "run", "s", "--destination", "d", "--max-total-bytes", "0"},
      {"torrent", "run", "s", "--destination", "d", "--max-total-bytes", "18446744073709551616"},
      {"torrent", "run", "s", "--destination", "d", "--body-budget-bytes", "-1"},
      {"torrent", "run", "s", "--destination", "d", "--interface", "eth0:"},
      {"torrent", "run", "s", "--destination", "d", "--interface", "eth0:0"},
      {"torrent", "run", "s", "--destination", "d", "--interface", ":5"},
      {"torrent", "run", "s", "--destination", "d", "--interface", "a/b"},
      {"torrent", "run", "s", "--destination", "d", "--interface", std::string(32, 'e')},
      {"torrent", "run", "s", "--destination", "d", "--peer", std::string(64, 'p')},
      {"torrent", "run", "s", "--destination", "d", "--encryption", "maybe"},
      {"torrent", "run", "s", "--destination", "d", "--format", "xml"},
      {"torrent", "run", "s", "--destination", "d", "--locale", "xx"},
  };
  // The failure message prints the last argument, which in many rows is the faulty value.
  for (const auto& args : bad) EXPECT_EQ(parse(args).rc, 2) << args.back();

  // Limits on repeated options: 16 peers, 4 interfaces, 8 bootstrap nodes.
  struct Limit {
    std::string option, value;
    // The highest number of times the option may be given; one more is a usage error.
    int most;
  } limits[] = {{"--peer", "h:1", 16}, {"--interface", "e0", 4}, {"--dht-bootstrap", "h:1", 8}};
  for (const Limit& l : limits) {
    std::vector<std::string> args = base();
    // The same value is repeated on purpose: duplicates are neither refused nor merged, so four
    // times "e0" fills the four interface places and the fifth is refused.
    for (int i = 0; i < l.most; ++i) args.insert(args.end(), {l.option, l.value});
    EXPECT_EQ(parse(args).rc, 0) << l.option;
    args.insert(args.end(), {l.option, l.value});
    EXPECT_EQ(parse(args).rc, 2) << l.option;
  }
}

// Checks which form and language a usage error takes. That depends on what had been read when the
// error was found. A missing source shows up only after the whole line is read, so a late --format
// still counts; "--max-peers 0" fails on the spot, before the --format behind it. For the same
// reason an unknown locale ahead of "--format json" gives the plain English line.
TEST(CliTorrentArgs, UsageLinesAndDispatch) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"torrent", "run", "--destination", "d"}, kUsage},
      {{"--format", "json", "torrent", "run", "--destination", "d"}, kUsageJson},
      {{"torrent", "run", "--destination", "d", "--format", "ndjson"}, kUsageJson},  // no source
      {{"torrent", "run", "s", "--max-peers", "0", "--format", "ndjson"}, kUsage},  // too late
      {{"--format", "ndjson", "torrent", "run", "s", "--destination", "d", "--lsd"}, kUsageJson},
      {{"--locale", "de", "torrent", "run"}, "Ungültiger Befehl oder Option\n"},
      {{"--locale", "zz", "--format", "json", "torrent", "run"}, kUsage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    // The program's path becomes argument 0, so argv[1] in the messages below is the first
    // argument of the case.
    argv.insert(argv.begin(), kBin);
    qmtest::RunResult r = qmtest::run(argv);
    EXPECT_EQ(r.status, 2) << argv[1];
    EXPECT_EQ(r.err, c.err) << argv[1];
    // A usage error leaves standard output empty, even in JSON form, so a reader of the report
    // stream gets no half result.
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTorrentReport, ExitCodesOfEngineStatuses) {
  // The position in the array is the numeric engine status: status 7 must give 130 and status 8
  // must give 9. A status added in the middle would shift the ones behind it, and the bound of 14
  // below has to grow with the array.
  const int expected[] = {0, 2, 6, 5, 6, 7, 3, 130, 9, 6, 7, 8, 6, 6};
  for (uint32_t s = 0; s < 14; ++s) EXPECT_EQ(qm::cli::torrent_exit_code(s), expected[s]) << s;
}

// A snapshot with hostile outside texts and counters at their limits.
qm_torrent_snapshot hostile() {
  // Zeroing first matters for the report tests: the counters not set here are expected to print as
  // 0, for example adopted_bytes=0.
  qm_torrent_snapshot s{};
  s.version = 2;
  s.sequence = 9;
  s.start_ns = 1000;
  s.now_ns = 2500001000;  // 2.5 s
  s.phase = QM_TORRENT_PHASE_DONE;
  s.status = QM_TORRENT_OK;
  s.finished = 1;
  s.metadata_known = 1;
  s.private_ = 1;
  // Gives the bytes a0 to b3 in rising order, so swapped or dropped bytes would show in the
  // printed hash.
  for (int i = 0; i < 20; ++i) s.infohash[i] = uint8_t(0xa0 + i);
  // The name holds a quote, a backslash, a newline, the right-to-left override U+202E in UTF-8,
  // and the byte 0xff, which is not valid UTF-8. These cover what could break a JSON string, split
  // a text line or reorder what a terminal shows.
  const char name[] = "say \"hi\"\\\n\xe2\x80\xae\xff";
  memcpy(s.name, name, sizeof name);
  s.total_bytes = UINT64_MAX;
  s.piece_count = 7;
  s.pieces_verified = 6;
  s.file_count = 2;
  // Chosen with the 2.5 s above to give round rates: 10000000 bytes / 2.5 s is 4.000 MB/s, and
  // times 8 that is 32.000 Mbit/s.
  s.verified_bytes = 10000000;
  s.useful_received_bytes = 10000000;
  s.payload_received_bytes = 10000001;
  s.uploaded_bytes = UINT64_MAX - 1;
  s.peers_from_pex = 1ull << 53 | 1;  // beyond what a JSON number holds exactly
  s.peers_connected = 3;
  s.peers_known = 4;
  s.meta_version = 3;
  s.path_count = 2;
  memcpy(s.paths[0].interface, "eth0", 5);
  s.paths[0].index = 2;
  s.paths[0].received_bytes = 6000000;
  s.paths[0].exhausted = 1;
  // The slash makes this no valid interface name, and the reports must print "[redacted]" in its
  // place. The length 7 counts the closing zero byte.
  memcpy(s.paths[1].interface, "/dev/x", 7);
  s.paths[1].index = 3;
  s.paths[1].bind_failures = 1;
  return s;
}

// Writes one final report into memory and returns it. The exit code is printed as handed in, not
// worked out from the snapshot, so a test may pair an "ok" snapshot with code 6. The French
// catalog lets the text test tell translated words from fixed ones.
std::string report(const qm_torrent_snapshot& s, bool json, int code,
                   const qm_torrent_file_report* file = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  qm::cli::torrent_view v{};
  v.json = json;
  v.catalog = qm_catalog_find("fr");
  v.out = f;
  qm::cli::torrent_report(&v, &s, code, nullptr, file);
  // The buffer and length of open_memstream are only settled once the stream is flushed or closed,
  // so the close has to come before they are read; the buffer is then ours to free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// Reads each line as JSON and prints chosen members re-encoded as ASCII JSON, one per line
// ("MISSING" for a member the object lacks).
std::string read_json(const std::string& text, const std::string& picks) {
  // A pick is a dotted path in which a number indexes a list, as in "paths.0.interface". A JSON
  // null prints as null and so stays distinct from "MISSING". A path below a missing member raises
  // an error in Python, as does a line that does not start with schema_version 1, and both surface
  // as a non-zero status.
  qmtest::RunResult r = qmtest::run(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "picks=sys.argv[1].split()\n"
       "for line in sys.stdin.read().splitlines():\n"
       "  d=json.loads(line)\n"
       "  assert list(d)[0]=='schema_version' and d['schema_version']==1\n"
       "  for p in picks:\n"
       "    v=d\n"
       "    for k in p.split('.'): v=v[int(k)] if isinstance(v,list) else v.get(k,'MISSING')\n"
       "    print(json.dumps(v))\n",
       picks},
      text);
  EXPECT_EQ(r.status, 0) << r.err << text;
  return r.out;
}

TEST(CliTorrentReport, JsonReportReadsBack) {
  const std::string out = report(hostile(), true, 0);
  ASSERT_EQ(out.back(), '\n');
  // The only newline is the last character, although the name itself contains one: the report
  // stays a single line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  // rfind with position 0 tests for a prefix. It fixes the order of the leading members, of which
  // read_json checks just the first.
  EXPECT_EQ(out.rfind("{\"schema_version\":1,\"command\":\"torrent.run\",\"exit_code\":0,", 0), 0u);
  // The 64-bit counters come back as strings, because a JSON number read as a double would turn
  // 9007199254740993 into 9007199254740992. Small values such as meta_version and bind_failures
  // stay numbers. The invalid byte 0xff reads back as U+FFFD.
  EXPECT_EQ(read_json(out,
                      "name infohash private elapsed_ns total_bytes uploaded_bytes peers_from_pex "
                      "meta_version paths.0.interface paths.0.exhausted paths.0.received_bytes "
                      "paths.1.interface paths.1.bind_failures wire_bytes phase"),
            "\"say \\\"hi\\\"\\\\\\n\\u202e\\ufffd\"\n"
            "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\"\ntrue\n\"2500000000\"\n"
            "\"18446744073709551615\"\n\"18446744073709551614\"\n\"9007199254740993\"\n3\n"
            "\"eth0\"\ntrue\n\"6000000\"\n\"[redacted]\"\n1\nnull\n\"done\"\n");

  // Before metadata: total unknown; an engine clock that went backwards gives 0, not 2^64-n.
  qm_torrent_snapshot s = hostile();
  // total_bytes still holds its large value here; the unset flag alone must make the report print
  // null.
  s.metadata_known = 0;
  s.now_ns = 10;
  s.path_count = 99;  // never read past the four paths
  EXPECT_EQ(read_json(report(s, true, 6), "total_bytes elapsed_ns exit_code"),
            "null\n\"0\"\n6\n");
  // With the excessive path count the paths are still listed, which the redacted second one
  // proves.
  EXPECT_EQ(read_json(report(s, true, 6), "paths").find("[redacted]") != std::string::npos, true);
}

TEST(CliTorrentReport, TextReport) {
  EXPECT_EQ(report(hostile(), false, 0),
            "Téléchargement command=torrent.run phase=done status=ok exit_code=0 "
            "infohash=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\n"
            "name=say \\\"hi\\\"\\\\\\u000a\\u202e\\ufffd\n"
            "metadata_known=true private=true files=2 pieces=6/7\n"
            "total_bytes=18446744073709551615 verified_bytes=10000000 adopted_bytes=0 "
            "useful_received_bytes=10000000 payload_received_bytes=10000001\n"
            "unverified_bytes=0 duplicate_bytes=0 hashfail_bytes=0 metadata_bytes=0 "
            "uploaded_bytes=18446744073709551614 remotely_confirmed=unknown wire=unknown\n"
            "dht_nodes=0 peers_utp=0 peers_encrypted=0 peers_from tracker=0 dht=0 "
            "pex=9007199254740993 lsd=0\n"
            "elapsed_s=2.500 useful_MBps=4.000 useful_Mbitps=32.000 peers_known=4 trackers_ok=0 "
            "trackers_failed=0\n"
            "path=eth0 index=2 received_bytes=6000000 uploaded_bytes=0 bind_failures=0\n"
            "path=[redacted] index=3 received_bytes=0 uploaded_bytes=0 bind_failures=1\n");
  qm_torrent_snapshot s = hostile();
  s.metadata_known = 0;
  // No time has passed, so a plain division would be by zero; the rates must print as 0.000.
  s.now_ns = s.start_ns;
  s.path_count = 0;
  const std::string out = report(s, false, 9);
  // The leading newline in the pattern pins total_bytes to the start of a line.
  EXPECT_NE(out.find("\ntotal_bytes=unknown verified_bytes="), std::string::npos);
  EXPECT_NE(out.find("\nelapsed_s=0.000 useful_MBps=0.000 useful_Mbitps=0.000 "), std::string::npos);
  EXPECT_EQ(out.find("path="), std::string::npos);
}

// The file a run ended at: the path alone on its line (outside text, escaped), the count of
// lost files when there are several, and the cause; in JSON as members.
TEST(CliTorrentReport, NamesTheFileTheRunEndedAt) {
  qm_torrent_snapshot s = hostile();
  s.status = QM_TORRENT_IO;
  const struct {
    // `kind` picks the key the path is printed under (lost_file, failed_file or refused_file). For
    // a lost file, a count of 84 adds lost_files, while a count of 1 leaves that member out.
    uint32_t kind, count;
    const char* path;
    const char* why;
    const char* text;
    // The four lines read_json prints for lost_file, lost_files, failed_file and cause.
    // refused_file is not among these picks, so the refused case shows three times "MISSING" and
    // then its cause.
    const char* json;
  } cases[] = {
      {QM_TORRENT_FILE_LOST, 84, "data/d005/f00502.bin", "not written to the disk (Input/output error)",
       "\nlost_file=data/d005/f00502.bin\nlost_files=84 cause=not written to the disk "
       "(Input/output error)\n",
       "\"data/d005/f00502.bin\"\n84\n\"MISSING\"\n\"not written to the disk (Input/output "
       "error)\"\n"},
      {QM_TORRENT_FILE_LOST, 1, "a\nb", "deleted or replaced while the run had it",
       "\nlost_file=a\\u000ab\ncause=deleted or replaced while the run had it\n",
       "\"a\\nb\"\n\"MISSING\"\n\"MISSING\"\n\"deleted or replaced while the run had it\"\n"},
      {QM_TORRENT_FILE_FAILED, 1, "data/a.bin", "No space left on device",
       "\nfailed_file=data/a.bin\ncause=No space left on device\n",
       "\"MISSING\"\n\"MISSING\"\n\"data/a.bin\"\n\"No space left on device\"\n"},
      {QM_TORRENT_FILE_REFUSED, 1, "data/a.bin", "a symbolic link, which is never followed",
       "\nrefused_file=data/a.bin\ncause=a symbolic link, which is never followed\n",
       "\"MISSING\"\n\"MISSING\"\n\"MISSING\"\n\"a symbolic link, which is never "
       "followed\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    qm_torrent_file_report file{};
    file.kind = c.kind;
    file.count = c.count;
    // path and why are fixed arrays inside the report, so the copies are bounded by their sizes
    // and end with a zero byte.
    snprintf(file.path, sizeof file.path, "%s", c.path);
    snprintf(file.why, sizeof file.why, "%s", c.why);
    const std::string text = report(s, false, 6, &file);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(read_json(report(s, true, 6, &file), "lost_file lost_files failed_file cause"),
              c.json);
  }
}

// Feeds snapshots to the observer and returns what it wrote to (standard output, error).
std::pair<std::string, std::string> observe(bool ndjson, bool progress,
                                            const std::vector<qm_torrent_snapshot>& snaps) {
  // The catalog of this view stays null, so the observer has to write its progress lines without
  // one.
  char *ob = nullptr, *eb = nullptr;
  size_t ol = 0, el = 0;
  qm::cli::torrent_view v{};
  // NDJSON implies JSON, so both flags are set together, just as the parser leaves them.
  v.json = ndjson;
  v.ndjson = ndjson;
  v.progress = progress;
  v.out = open_memstream(&ob, &ol);
  v.err = open_memstream(&eb, &el);
  // One view serves the whole series of snapshots, as it would in a run, so the limit of one text
  // line a second can work across calls.
  for (const auto& s : snaps) qm::cli::torrent_observe(&v, &s);
  fclose(v.out);
  fclose(v.err);
  std::pair<std::string, std::string> r{std::string(ob, ol), std::string(eb, el)};
  free(ob);
  free(eb);
  return r;
}

TEST(CliTorrentReport, ProgressLinesAndEvents) {
  std::vector<qm_torrent_snapshot> snaps;
  // The third time is one nanosecond short of a second after the first, and the fourth is exactly
  // one second after it. Text lines are therefore due at 5.0 s and 6.0 s; the one at 6.1 s comes
  // only because that snapshot is finished.
  const uint64_t times[] = {5000000000, 5400000000, 5999999999, 6000000000, 6100000000};
  for (uint64_t t : times) {
    qm_torrent_snapshot s = hostile();
    s.phase = QM_TORRENT_PHASE_DOWNLOADING;
    s.status = QM_TORRENT_RUNNING;
    s.finished = 0;
    // 10000000 verified bytes of 40000000 give the 25.0% in the expected lines.
    s.total_bytes = 40000000;
    s.now_ns = t;
    snaps.push_back(s);
  }
  // Only the phase and the flag change. The status stays running, so the NDJSON check below
  // expects "running" for the last event as well.
  snaps.back().finished = 1;
  snaps.back().phase = QM_TORRENT_PHASE_DONE;

  // Text: one line a second of engine time, and always the finished one.
  auto text = observe(false, true, snaps);
  EXPECT_EQ(text.first, "");
  EXPECT_EQ(text.second,
            "downloading 25.0% verified=10000000 useful=10000000 up=18446744073709551614 peers=3/4\n"
            "downloading 25.0% verified=10000000 useful=10000000 up=18446744073709551614 peers=3/4\n"
            "done 25.0% verified=10000000 useful=10000000 up=18446744073709551614 peers=3/4\n");
  // Without --progress the text form writes nothing while running, not even for the finished
  // snapshot.
  EXPECT_EQ(observe(false, false, snaps), std::make_pair(std::string(), std::string()));

  // NDJSON: every snapshot an event on standard output; --progress adds nothing.
  auto nd = observe(true, true, snaps);
  EXPECT_EQ(nd.second, "");
  std::string events;
  for (size_t i = 0; i < snaps.size(); ++i) events += "\"torrent.progress\"\n\"running\"\n";
  EXPECT_EQ(read_json(nd.first, "event status"), events);
}

// A .torrent of two 32 KiB pieces whose data nobody has.
std::string orphan_torrent(const qmtest::TempDir& dir) {
  const std::string path = dir / "orphan.torrent";
  // Bencoded by hand: a number before a colon is the byte length of the string after it, and must
  // be changed along with that string. 65536 / 32768 makes two pieces, hence 2 x 20 = 40 bytes of
  // piece hashes. The keys stand in sorted order, as the format requires.
  qmtest::write_file(path, "d4:infod6:lengthi65536e4:name6:orphan12:piece lengthi32768e6:pieces40:" +
                               std::string(40, 'z') + "ee");
  return path;
}

// Splits text into lines.
std::vector<std::string> lines(const std::string& text) {
  // getline drops the newline, so text ending in one yields no empty last line, and a last line
  // without one is still returned.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CliTorrentRun, TimeoutEndsWithNine) {
  qmtest::TempDir dir;
  // Nobody listens on this loopback port. With trackers and DHT switched off as well, the run has
  // no source of data and only the time-out can end it.
  const std::string dead = "127.0.0.1:" + std::to_string(qmtest::free_port());
  for (bool json : {true, false}) {
    const std::string dst = dir / (json ? "json" : "text");
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    qmtest::RunResult r = qmtest::run({kBin, "torrent", "run", orphan_torrent(dir), "--destination",
                                       dst, "--peer", dead, "--no-trackers", "--no-dht", "--timeout",
                                       "700", "--format", json ? "json" : "text"});
    EXPECT_EQ(r.status, 9);
    if (json) {
      // In JSON form the failure is told twice: the full report on standard output and this short
      // line on standard error.
      EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"timeout\",\"exit_code\":9}\n");
      // The name and the size are known although no peer answered, because they come from the
      // .torrent file itself.
      EXPECT_EQ(read_json(r.out, "command status exit_code name total_bytes"),
                "\"torrent.run\"\n\"timeout\"\n9\n\"orphan\"\n\"65536\"\n");
    } else {
      EXPECT_EQ(r.err, "");  // text form: the report says it, no error line
      EXPECT_EQ(r.out.rfind("Download command=torrent.run phase=", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(" status=timeout exit_code=9 "), std::string::npos) << r.out;
    }
  }
}

// --use-existing refuses the user's own file with a second name (a hard link kept elsewhere
// would change with every byte the run writes), and says which file and why, in text and JSON.
TEST(CliTorrentRun, UseExistingRefusalNamesTheFileAndWhy) {
  qmtest::TempDir dir;
  ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
  // The file bears the torrent's own name, so it sits exactly where the run would write its data.
  qmtest::write_file(dir / "dst/orphan", "library copy");
  ASSERT_EQ(link((dir / "dst/orphan").c_str(), (dir / "library").c_str()), 0);
  const std::string dead = "127.0.0.1:" + std::to_string(qmtest::free_port());
  // Both rounds use the same folder. The first refusal must leave the file and its second name as
  // they were, or the second round would not meet the same case.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const qmtest::RunResult r =
        qmtest::run({kBin, "torrent", "run", orphan_torrent(dir), "--destination", dir / "dst",
                     "--use-existing", "--peer", dead, "--no-trackers", "--no-dht", "--format",
                     json ? "json" : "text"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    const char* why = "a file with 2 names (a hard link), which another name could stand for";
    if (json) {
      EXPECT_EQ(read_json(r.out, "status refused_file cause"),
                qmtest::cat("\"conflict\"\n\"orphan\"\n\"", why, "\"\n"));
    } else {
      EXPECT_NE(r.out.find(qmtest::cat("\nrefused_file=orphan\ncause=", why, "\n")),
                std::string::npos)
          << r.out;
    }
  }
  // Read through the other name: both names share one inode, so a byte written by the run would
  // show up here.
  EXPECT_EQ(qmtest::read_file(dir / "library"), "library copy");
}

// Root run into a user's folder is never led by a link of that user (or root's own link there,
// or ".." after the user's link) into another owner's folder: refused before anything runs,
// with the refusals' exit code and what to name instead.
TEST(CliTorrentRun, ADestinationThePathRulesRefuseIsARefusal) {
  // Setting up links that belong to another user, and running the program as root among them,
  // takes root.
  QM_REQUIRE(qmtest::is_root(), "root (links of another user)");
  qmtest::TempDir dir;
  qmtest::OwnerSteps steps(dir / "steps");
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    for (bool json : {false, true}) {
      const qmtest::RunResult r =
          qmtest::run({kBin, "torrent", "run", orphan_torrent(dir), "--destination", c.folder,
                       "--use-existing", "--no-trackers", "--no-dht", "--timeout", "700",
                       "--format", json ? "json" : "text"});
      EXPECT_EQ(r.status, 4);
      // Unlike the hard link refusal above, which ends in a report and code 5, this one comes
      // before the run starts, so there is no report at all.
      EXPECT_EQ(r.out, "");
      if (json) {
        EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"permission_denied\",\"exit_code\":4}\n");
      } else {
        // Only the beginning, the reason and the "; name " that introduces the advice are checked,
        // because the folder names differ from case to case. The JSON form carries just the error
        // kind.
        EXPECT_EQ(r.err.rfind("quaymarten: torrent.run: --destination refused: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; name "), std::string::npos) << r.err;
      }
    }
  }
  EXPECT_TRUE(steps.untouched());
}

TEST(CliTorrentRun, SigintEndsWith130AfterTheReport) {
  qmtest::TempDir dir;
  const std::string log = dir / "log";
  ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
  const std::string dead = "127.0.0.1:" + std::to_string(qmtest::free_port());
  // The log receives both output streams. That is why the report, which goes to standard output,
  // and the error line, which goes to standard error, are found one after the other at its end.
  qmtest::Process p({kBin, "torrent", "run", orphan_torrent(dir), "--destination", dir / "dst",
                     "--peer", dead, "--no-trackers", "--no-dht", "--format", "ndjson"},
                    {}, log);
  // Interrupt once the engine is running (it has published an event).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A signal sent too early could reach the program before it handles SIGINT and simply kill it.
  // The 30 seconds keep the test from hanging when no event appears.
  while (qmtest::read_file(log).find("torrent.progress") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(kill(p.pid(), SIGINT), 0);
  // 130 is the shell's convention of 128 plus the signal number, here 2 for SIGINT.
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 130);
  const std::vector<std::string> out = lines(qmtest::read_file(log));
  // At least one progress event, the report and the error line.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.back(), "{\"schema_version\":1,\"error\":\"cancelled\",\"exit_code\":130}");
  EXPECT_EQ(read_json(out[out.size() - 2], "command status exit_code"),
            "\"torrent.run\"\n\"cancelled\"\n130\n");
}

// A libtorrent seed of a two-file torrent on loopback.
struct LtSeed {
  // Members are built in this order and destroyed in reverse, so the process object goes before
  // the folder it serves from. The port must also come before the constructor body, which passes
  // it to the seed.
  qmtest::TempDir dir;
  uint16_t port = qmtest::free_port();
  qmtest::Process seed;

  explicit LtSeed(int size) {
    qmtest::RunResult m =
        qmtest::run({"/usr/bin/python3", kLtPeer, "make", dir.path(), "v1", std::to_string(size)});
    // ASSERT_ macros cannot be used in a constructor, as they return from the function. A failure
    // here is only recorded and the constructor goes on, so the tests check for the "ready" file
    // themselves.
    EXPECT_EQ(m.status, 0) << m.err;
    seed = qmtest::Process({"/usr/bin/python3", kLtPeer, "seed", dir / "t.torrent", dir / "payload",
                            std::to_string(port), "--ready", dir / "ready"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Gives up after 30 seconds without reporting anything; the caller tells the two outcomes
    // apart by whether "ready" exists.
    while (access((dir / "ready").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

bool have_libtorrent() {
  return qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0;
}

TEST(InteropCliTorrent, FetchesFromLibtorrentSeedWithNdjsonProgress) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  // 3146505 bytes, not a multiple of 16 KiB, so the end of the torrent is a short block and that
  // path is covered too.
  const int size = 3 * 1024 * 1024 + 777;
  LtSeed lt(size);
  ASSERT_EQ(access((lt.dir / "ready").c_str(), F_OK), 0) << "seed not listening";
  qmtest::TempDir dst;
  qmtest::RunResult r = qmtest::run(
      {kBin, "--format", "ndjson", "torrent", "run", "--progress", lt.dir / "t.torrent",
       "--destination", dst.path(), "--peer", "127.0.0.1:" + std::to_string(lt.port),
       "--no-trackers", "--no-dht", "--timeout", "120000"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");  // NDJSON replaces the text progress lines
  const std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 2u);
  std::string expected;
  // Progress events have a member "event" and no "command"; the final report has it the other way
  // round. The expected text thus also fixes the order: events first, and one report as the last
  // line.
  for (size_t i = 0; i + 1 < out.size(); ++i) expected += "\"torrent.progress\"\n\"MISSING\"\n";
  expected += "\"MISSING\"\n\"torrent.run\"\n";
  EXPECT_EQ(read_json(r.out, "event command"), expected);
  // The line before the report is the finished snapshot, so a reader of events alone still learns
  // how the run ended.
  EXPECT_EQ(read_json(out[out.size() - 2], "phase status"), "\"done\"\n\"ok\"\n");
  EXPECT_EQ(read_json(out.back(), "status exit_code name verified_bytes total_bytes file_count"),
            "\"ok\"\n0\n\"data\"\n\"" + std::to_string(size) + "\"\n\"" +
                std::to_string(size) + "\"\n2\n");
  // Compares the files with the seed's own copies rather than trusting the counters in the report.
  for (const char* f : {"/data/a.bin", "/data/sub/b.bin"})
    EXPECT_EQ(qmtest::sha256sum(dst.path() + f), qmtest::sha256sum(lt.dir.path() + "/payload" + f));
}

// Member B of a project folder runs a torrent into B's own folder inside member A's folder
// (set-group-ID, as every folder made there) and through B's own link there: both fetch the
// torrent's files, and nothing else is left in B's folder.
TEST(InteropCliTorrent, AMembersOwnFolderInsideAnotherMembersFolderTakesTheTorrent) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  const int size = 1024 * 1024 + 333;
  LtSeed lt(size);
  ASSERT_EQ(access((lt.dir / "ready").c_str(), F_OK), 0) << "seed not listening";
  qmtest::TempDir t;
  // Member B has to pass through this folder to reach the project folder and the torrent, so
  // others need read and search rights on it.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  qmtest::GroupFolders g(t / "proj");
  const std::string torrent = t / "t.torrent";
  // A copy outside the seed's folder with mode 0644, so that B can read it.
  qmtest::write_file(torrent, qmtest::read_file(lt.dir / "t.torrent"), 0644);
  // The first of each pair is what the command names, the second is where the files must land: the
  // same folder for B's own one, and the link's target for B's link.
  for (const auto& [folder, lands] : {std::pair{g.bwork, g.bwork}, std::pair{g.blink, g.bdl}}) {
    SCOPED_TRACE(folder);
    std::vector<std::string> argv = g.as_b();
    argv.insert(argv.end(), {g.program, "torrent", "run", torrent, "--destination", folder, "--peer",
                             "127.0.0.1:" + std::to_string(lt.port), "--no-trackers", "--no-dht",
                             "--timeout", "120000"});
    const qmtest::RunResult r = qmtest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    for (const char* f : {"/data/a.bin", "/data/sub/b.bin"})
      EXPECT_EQ(qmtest::sha256sum(lands + f), qmtest::sha256sum(lt.dir.path() + "/payload" + f));
    // The listing must be exactly "data": a leftover temporary or state file of the run would fail
    // here.
    EXPECT_EQ(qmtest::dir_entries(lands), std::set<std::string>{"data"});
    struct stat st {};
    ASSERT_EQ(stat((lands + "/data/a.bin").c_str(), &st), 0);
    // The files must belong to B, although the folder lies inside another member's.
    EXPECT_EQ(st.st_uid, g.b());
  }
}

// A file of the torrent touched by someone else while the run still fetches it: the seed (a
// small one of our tests) stalls after 24 blocks, the test waits until the run has written all
// of them, changes the file, and lets the seed go on. Deleted, or replaced by another file: the
// run never reports it complete; it fails "io", names the file (text and JSON), no longer
// counts the file's pieces as verified, and leaves the replacement untouched. Truncated, or
// overwritten in place with the same size (the same inode, only its modification time tells):
// the pieces it lost are fetched again and the run ends "ok" with the torrent's bytes. Grown
// past the torrent's length: it fails "io" naming the file. A second hard link (a backup
// tool's) loses nothing: "ok", and both names hold the bytes.
TEST(InteropCliTorrent, AFileChangedMidRunIsNeverReportedCompleteWithOtherBytes) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  const long size = 3 * 1048576 + 777;
  qmtest::TempDir t;
  // Made once and shared by the six cases; the port, the seed and the destination are new for each
  // case, so no case sees another's changes.
  ASSERT_TRUE(qmtest::make_lt_torrent(t.path(), "v1", size));
  const std::string want = qmtest::sha256sum(t / "payload/data/a.bin");
  enum class Act { remove, replace, truncate, overwrite, grow, link };
  const struct {
    const char* name;
    Act act;
    bool json;
    bool ok;
  } cases[] = {
      {"deleted", Act::remove, false, false},  {"replaced", Act::replace, true, false},
      {"truncated", Act::truncate, false, true}, {"overwritten", Act::overwrite, true, true},
      {"grown", Act::grow, true, false},        {"linked", Act::link, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = qmtest::free_port();
    qmtest::WirePeer seed;
    // The seed stops sending after 24 blocks, which holds the run in the middle of the download
    // for as long as the test needs.
    ASSERT_TRUE(seed.start(t / "t.torrent", t / "payload", port, {"--hold-after", "24"}));
    ASSERT_TRUE(seed.wait_ready()) << qmtest::read_file(seed.log);
    qmtest::TempDir dst;
    const std::string out = t / (std::string(c.name) + ".out");
    // The backup name lies outside the destination, so the run does not meet it there. A hard link
    // needs both names on one file system.
    const std::string a = dst / "data/a.bin", backup = t / (std::string(c.name) + ".bak");
    qmtest::Process run({kBin, "torrent", "run", t / "t.torrent", "--destination", dst.path(),
                         "--peer", "127.0.0.1:" + std::to_string(port), "--no-trackers",
                         "--no-dht", "--timeout", "120000", "--format",
                         c.json ? "ndjson" : "text", "--progress"},
                        {}, out);
    // Held: every block the seed sent is written (the run's progress counts it).
    const long sent = seed.held_bytes();
    ASSERT_GT(sent, 0) << qmtest::read_file(out);
    const std::string n = std::to_string(sent);
    // The quotes in JSON and the spaces in text close off the number; otherwise a count that
    // merely starts with the same digits would match.
    const std::string written =
        c.json ? "\"useful_received_bytes\":\"" + n + "\"" : " useful=" + n + " ";
    // Changing the file before these blocks are written would test a different moment. Text
    // progress comes at most once a second, so the matching line may lag behind the write.
    ASSERT_TRUE(qmtest::wait_until(
        [&] { return qmtest::read_file(out).find(written) != std::string::npos; },
        std::chrono::seconds(60)))
        << qmtest::read_file(out);
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    // Truncating or overwriting an empty file would change nothing, so the case needs bytes
    // already on disk.
    ASSERT_GT(st.st_size, 0);
    switch (c.act) {
      case Act::remove: ASSERT_EQ(unlink(a.c_str()), 0); break;
      // Unlinking first makes the new file a different inode; writing straight to the path would
      // change the old file in place, which is the overwrite case.
      case Act::replace:
        ASSERT_EQ(unlink(a.c_str()), 0);
        qmtest::write_file(a, "someone else's file");
        break;
      case Act::truncate: ASSERT_EQ(truncate(a.c_str(), 0), 0); break;
      // Longer than the whole torrent by 4 MiB, and so surely longer than this one file of it.
      case Act::grow: ASSERT_EQ(truncate(a.c_str(), off_t(size + 4 * 1048576)), 0); break;
      case Act::link: ASSERT_EQ(link(a.c_str(), backup.c_str()), 0); break;
      case Act::overwrite: {
        // In place, with a modification time the run's own last write did not leave.
        ASSERT_TRUE(qmtest::rewrite_in_place(a, qmtest::random_bytes(size_t(st.st_size), 5)));
        struct stat after {};
        ASSERT_EQ(stat(a.c_str(), &after), 0);
        // Confirms that the helper kept inode and size; if either changed, the case would no
        // longer depend on the modification time.
        EXPECT_EQ(after.st_ino, st.st_ino);
        EXPECT_EQ(after.st_size, st.st_size);
        break;
      }
    }
    // The change is complete before the seed goes on, so the remaining blocks arrive after it.
    seed.let_go();
    EXPECT_EQ(run.wait(std::chrono::seconds(120)), c.ok ? 0 : 6) << qmtest::read_file(out);
    const std::string report = qmtest::read_file(out);
    if (c.ok) {
      EXPECT_EQ(qmtest::sha256sum(a), want);
      // Both names must still lead to the full data, including what was fetched after the link was
      // made.
      if (c.act == Act::link) { EXPECT_EQ(qmtest::sha256sum(backup), want); }
      if (c.json) {
        // A successful run writes no error line, so the report is the last line here, while in the
        // failed cases below it is the last but one.
        EXPECT_EQ(read_json(lines(report).back(), "status verified_bytes"),
                  "\"ok\"\n\"" + std::to_string(size) + "\"\n");
      } else {
        EXPECT_NE(report.find(" status=ok exit_code=0 "), std::string::npos) << report;
      }
      continue;
    }
    if (c.json) {
      const std::vector<std::string> all = lines(report);
      ASSERT_GE(all.size(), 2u) << report;
      const std::string last = all[all.size() - 2];  // the error line follows
      EXPECT_EQ(read_json(last, "status exit_code lost_file"), "\"io\"\n6\n\"data/a.bin\"\n");
      // The piece counts print as plain numbers and can be converted. verified_bytes prints as a
      // quoted string, so it is compared as text with its quotes.
      const auto counts = lines(read_json(last, "pieces_verified piece_count verified_bytes"));
      ASSERT_EQ(counts.size(), 3u);
      EXPECT_LT(std::stoul(counts[0]), std::stoul(counts[1]));
      EXPECT_NE(counts[2], "\"" + std::to_string(size) + "\"");
    } else {
      EXPECT_NE(report.find(" status=io exit_code=6 "), std::string::npos) << report;
      EXPECT_NE(report.find("\nlost_file=data/a.bin\n"), std::string::npos) << report;
      EXPECT_EQ(report.find("verified_bytes=" + std::to_string(size) + " "), std::string::npos)
          << report;
    }
    // The run must not write into, remove or replace a file that someone else put in place of its
    // own.
    if (c.act == Act::replace) { EXPECT_EQ(qmtest::read_file(a), "someone else's file"); }
    // Nor may it create a deleted file anew: the path must still be absent after the run.
    if (c.act == Act::remove) { EXPECT_EQ(access(a.c_str(), F_OK), -1); }
  }
}

}  // namespace
