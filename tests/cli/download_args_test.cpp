// Arguments of the download commands: what each parser accepts, the configuration it builds and
// the exact line a refusal prints.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cli/download_cmd.h"
#include "common/support.h"

// Checks the command lines of `config validate`, `download run`, `download run-v2` and `download
// run-auto` in two ways. The built binary is run as a child process and its exit status, standard
// output and standard error are compared whole, or qm_cli_v2_parse is called inside the test so
// that the configuration it fills and its detail text can be read directly. Small helpers supply
// an argument list that is complete and valid as it stands, and a case appends the options it is
// about. Cases that leave an option out or need another value for one write the list out in full,
// because appending an option a second time is itself refused. Each case starts a new process or a
// zeroed command, so the cases do not depend on their order.
extern char** environ;

namespace {

// Serves both as the file to execute and as the child's argv[0], in cli() and in the terminal
// test's own spawn.
const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";

// Takes the arguments without the program name, which is put in front here. `input` is what the
// child is given on standard input; most callers leave it empty because their command line is
// refused first.
qmtest::RunResult cli(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), kBin);
  return qmtest::run(args, input);
}

// `config validate` and `download run` give this one fixed line for every usage error, without
// saying which option was at fault. The v2 commands have a sentence for each refusal instead,
// checked in Refusals.
const std::string kUsage = "quaymarten: usage (Invalid command or option)\n";
// The form a usage error takes when `--format json` has been given. The case that expects it puts
// `--format json` before the bad `--ip-family 5`; its exit_code repeats the process's status 2.
const std::string kUsageJson = "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n";

// The base list passes by itself, as the first case of ParserVerdicts shows, so a refusal comes
// from what `extra` adds. Adding an option the base already holds tests the refusal of duplicates:
// `--interface eth1` follows `--interface eth0` and gives status 2.
std::vector<std::string> validate_args(std::vector<std::string> extra) {
  std::vector<std::string> a = {"config", "validate", "--interface", "eth0", "--max-object-bytes",
                                "1000", "--body-budget-bytes", "10", "--path-body-budget-bytes", "10"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// With `with_integrity` false the list lacks its required `--integrity`. A case then either
// supplies its own mode or tests the omission; leaving it true while passing another mode would be
// refused as a duplicate and prove nothing about the mode.
std::vector<std::string> run_args(std::vector<std::string> extra, bool with_integrity = true) {
  std::vector<std::string> a = {"download", "run", "--url-stdin", "--destination", "/tmp/none/x",
                                "--interface", "eth0", "--max-object-bytes", "1000",
                                "--body-budget-bytes", "10", "--path-body-budget-bytes", "10"};
  if (with_integrity) a.insert(a.end(), {"--integrity", "computed"});
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// 64 hex digits, the length of a SHA-256 digest. The cases spoil it in two ways: substr(1) leaves
// 63 digits, and substr(1) + "g" has the right length but ends in a character that is not hex.
const std::string kHex64(64, 'a');

// Limits are tested on both sides. 68719476736 bytes is 65536 ranges of 1 MiB and passes, one byte
// more is refused. With `--max-range-count 1` the room is one range, 1048576 bytes, so the base's
// 1000 passes and 1048577 does not.
TEST(CliDownloadRunArgs, ParserVerdicts) {
  const std::string confirm = "config.validate scope=ephemeral_foreground valid=true activated=false\n";
  // `out` and `err` are compared whole, so an empty string means that stream must stay silent: a
  // refusal prints nothing on standard output and a success nothing on standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {validate_args({}), 0, confirm, ""},
      {validate_args({"--format", "json"}), 0,
       "{\"schema_version\":1,\"command\":\"config.validate\",\"scope\":\"ephemeral_foreground\","
       "\"valid\":true,\"activated\":false}\n", ""},
      {validate_args({"--max-range-count", "65536", "--max-object-bytes"}), 2, "", kUsage},
      {validate_args({"--timeout", "3600000", "--ip-family", "6", "--locale", "sv"}), 0, confirm, ""},
      {{"config", "validate", "--interface", "eth0", "--max-object-bytes", "68719476736",
        "--body-budget-bytes", "1", "--path-body-budget-bytes", "1"}, 0, confirm, ""},
      {{"config", "validate", "--interface", "eth0", "--max-object-bytes", "68719476737",
        "--body-budget-bytes", "1", "--path-body-budget-bytes", "1"}, 2, "", kUsage},
      // More than the range count's MiB: refused by the configuration check.
      {validate_args({"--max-range-count", "1"}), 0, confirm, ""},
      {{"config", "validate", "--interface", "eth0", "--max-object-bytes", "1048577",
        "--body-budget-bytes", "1", "--path-body-budget-bytes", "1", "--max-range-count", "1"},
       2, "", kUsage},
      {validate_args({"--destination", "/tmp/x"}), 2, "", kUsage},
      {validate_args({"--url-stdin"}), 2, "", kUsage},
      {validate_args({"--ca-file", "/tmp/ca"}), 2, "", kUsage},
      {{"config", "validate", "--interface", "eth0", "--max-object-bytes", "1000",
        "--body-budget-bytes", "10"}, 2, "", kUsage},
      {validate_args({"--interface", "eth1"}), 2, "", kUsage},             // given twice
      {validate_args({"--timeout", "3600001"}), 2, "", kUsage},
      {validate_args({"--timeout", "0"}), 2, "", kUsage},
      {validate_args({"--ip-family", "5"}), 2, "", kUsage},
      {validate_args({"--format", "ndjson"}), 2, "", kUsage},
      {validate_args({"--format", "json", "--ip-family", "5"}), 2, "", kUsageJson},
      {validate_args({"--locale", "de", "--timeout", "x"}), 2, "",
       "quaymarten: usage (Ungültiger Befehl oder Option)\n"},
      {validate_args({"--locale", "xx"}), 2, "", kUsage},
      {validate_args({"--instance", "box-1"}), 3, "",
       "quaymarten: capability_unavailable (Capability unavailable)\n"},
      {validate_args({"--instance", "a/b"}), 2, "", kUsage},
      {validate_args({"extra"}), 2, "", kUsage},
      {validate_args({"-x"}), 2, "", kUsage},
      {{"--interface", "eth0", "config", "validate", "--max-object-bytes", "1000",
        "--body-budget-bytes", "10", "--path-body-budget-bytes", "10"}, 0, confirm, ""},
      {{"config", "validate", "--interface", "abcdefghijklmnop", "--max-object-bytes", "1000",
        "--body-budget-bytes", "10", "--path-body-budget-bytes", "10"}, 2, "", kUsage},
      // download run: the integrity mode and the expected digest go together.
      {run_args({"--integrity", "reference-sha256"}, false), 2, "", kUsage},
      {run_args({"--expected-sha256", kHex64}), 2, "", kUsage},
      {run_args({"--integrity", "reference-sha256", "--expected-sha256", kHex64.substr(1)}, false), 2, "", kUsage},
      {run_args({"--integrity", "reference-sha256", "--expected-sha256", kHex64.substr(1) + "g"}, false), 2, "", kUsage},
      {run_args({"--integrity", "sha1"}, false), 2, "", kUsage},
      {run_args({}, false), 2, "", kUsage},
      {run_args({"--instance", "box-1"}), 3, "",
       "quaymarten: capability_unavailable (Capability unavailable)\n"},
      {{"download", "run", "--destination", "/tmp/x", "--interface", "eth0", "--integrity",
        "computed", "--max-object-bytes", "1000", "--body-budget-bytes", "10",
        "--path-body-budget-bytes", "10"}, 2, "", kUsage},
  };
  // The joined arguments go into the trace because the cases have no names; a failed check then
  // shows which command line it was.
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = cli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A terminal on standard input is refused before anything waits for it.
TEST(CliDownloadRunArgs, TerminalIsRefusedAtOnce) {
  // The child gets the slave end as its standard input and standard error, while the test keeps
  // the master end to read what is printed there.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The arguments must pass the parser, or the exit would be the usage error 2 and the terminal
  // would never be looked at. The upper-case digits also show that an expected digest is accepted
  // in that form.
  const std::string hex = std::string(64, 'A');
  std::vector<std::string> args = run_args({"--integrity", "reference-sha256", "--expected-sha256", hex}, false);
  args.insert(args.begin(), kBin);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so the list must be complete before this loop
  // and stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  // Standard output is kept off the terminal, so `seen` collects standard error only.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, hence the comparison with 0. It
  // duplicates `slave` into the child, so the parent's copy can be closed afterwards.
  ASSERT_EQ(posix_spawn(&pid, kBin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(slave);
  int status = 0;
  std::string seen;
  const auto t0 = std::chrono::steady_clock::now();
  // WNOHANG lets the test read the terminal while the child runs. A blocking wait would hang for
  // good if the child did wait for input, which is the very failure this test looks for.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // A child still running after 60 seconds is killed and then reaped, so no process outlives the
    // test. It ended by a signal, so the WIFEXITED check below stops the test as well.
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "still waiting on the terminal";
      break;
    }
    char buf[256];
    pollfd p{master, POLLIN, 0};
    // The 50 ms timeout also paces the loop while the child is silent. poll returns 1 for a
    // hang-up too, when read can fail, so only a positive count is appended.
    if (poll(&p, 1, 50) == 1) {  // the error line comes back through the terminal
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, size_t(n));
    }
  }
  close(master);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so this must hold before the
  // status is compared with 4.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_NE(seen.find("quaymarten: permission_denied ("), std::string::npos) << seen;
}

// What one parse leaves behind: the return code, 0 or 2 in these tests, and the command with its
// configuration, request and, after a refusal, the detail text.
struct V2 {
  int rc;
  qm_cli_v2_command c;
};

// Calls the parser without starting a process. `automatic` is set before the call because it is an
// input: it selects the rules and defaults of run-auto instead of run-v2. The count passed leaves
// out the closing null pointer, as argc does in main.
V2 parse_v2(bool automatic, std::vector<std::string> args) {
  args.insert(args.begin(), "quaymarten");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  V2 r{};
  r.c.automatic = automatic;
  r.rc = qm_cli_v2_parse(&r.c, int(args.size()), argv.data());
  return r;
}

// The base holds one path, eth0, so four more `--path` options make five, one over the limit of 4,
// and a second eth0 is a duplicate. `automatic` here only picks the command word and must agree
// with the flag given to parse_v2.
std::vector<std::string> v2_args(std::vector<std::string> extra, bool automatic = false) {
  std::vector<std::string> a = {"download", automatic ? "run-auto" : "run-v2", "--url-stdin",
                                "--destination", "/tmp/none/x", "--path", "eth0:local:100",
                                "--max-object-bytes", "1000", "--body-budget-bytes", "100"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The first command line mixes the options with the words `download` and `run-v2`, showing that
// their order is free. Its paths must nevertheless keep the order in which they were given.
TEST(CliDownloadV2Args, Configuration) {
  auto v2 = parse_v2(false, {"--path", "a:local:5", "--url-stdin", "download", "--destination",
                             "/d", "run-v2", "--path", "b.1_x-y:cellular-allowed:18446744073709551615",
                             "--max-object-bytes", "68719476736", "--body-budget-bytes", "7",
                             "--max-active-ranges", "4", "--ca-file", "/ca.pem", "--ip-family", "6",
                             "--format", "json"});
  ASSERT_EQ(v2.rc, 0) << v2.c.detail;
  const qm_foreground_v2_config& c = v2.c.config;
  EXPECT_EQ(c.schema_version, 2u);
  EXPECT_EQ(c.timeout_ms, 10000u);  // run-v2's own default
  EXPECT_EQ(c.max_range_count, 65536u);
  EXPECT_EQ(c.max_active_ranges, 2u);  // lowered to the number of paths
  ASSERT_EQ(c.path_count, 2u);
  EXPECT_STREQ(c.paths[0].interface, "a");
  EXPECT_EQ(c.paths[0].body_budget_bytes, 5u);
  // The sum checks both flags at once for a `local` path; a `cellular-allowed` path, checked
  // below, sets the two of them.
  EXPECT_EQ(c.paths[0].cellular + c.paths[0].cellular_allowed, 0);
  EXPECT_STREQ(c.paths[1].interface, "b.1_x-y");
  EXPECT_EQ(c.paths[1].body_budget_bytes, UINT64_MAX);
  EXPECT_EQ(c.paths[1].cellular, 1);
  EXPECT_EQ(c.paths[1].cellular_allowed, 1);
  EXPECT_EQ(c.max_object_bytes, 68719476736ull);
  EXPECT_EQ(c.body_budget_bytes, 7u);
  EXPECT_EQ(c.ip_family, 6u);
  EXPECT_STREQ(v2.c.request.destination, "/d");
  EXPECT_STREQ(v2.c.request.ca_file, "/ca.pem");
  // The URL is to come from standard input, so parsing the arguments leaves this field empty.
  EXPECT_EQ(v2.c.request.url[0], 0);
  EXPECT_EQ(v2.c.request.integrity, 0u);
  EXPECT_TRUE(v2.c.json);

  // Without `--max-active-ranges` the value still follows the number of paths: one path gives 1
  // here, and the three paths of the next case give 3.
  auto one = parse_v2(false, v2_args({}));
  ASSERT_EQ(one.rc, 0);
  EXPECT_EQ(one.c.config.max_active_ranges, 1u);

  auto auto3 = parse_v2(true, {"download", "run-auto", "--batch-stdin", "--destination-dir", "/dir",
                               "--path", "a:local:1", "--path", "b:local:1", "--path", "c:local:1",
                               "--max-object-bytes", "1", "--body-budget-bytes", "1"});
  ASSERT_EQ(auto3.rc, 0) << auto3.c.detail;
  EXPECT_EQ(auto3.c.config.timeout_ms, 3600000u);  // run-auto's own default
  EXPECT_EQ(auto3.c.config.max_active_ranges, 3u);
  EXPECT_TRUE(auto3.c.batch);
  EXPECT_STREQ(auto3.c.folder, "/dir");

  // A timeout given on the command line replaces run-auto's default of 3600000.
  auto timed = parse_v2(true, v2_args({"--timeout", "2500"}, true));
  ASSERT_EQ(timed.rc, 0);
  EXPECT_EQ(timed.c.config.timeout_ms, 2500u);
}

// Each refusal returns 2 with a detail that names the option. When several things are missing only
// one is reported: `download run-v2` alone names `--url-stdin`, and as options are filled in the
// message moves on to `--path`, `--max-object-bytes` and `--body-budget-bytes`. An unknown option
// is named only if it looks like one: `--bogus` is repeated, while `--Bogus` and a URL are "not
// echoed".
TEST(CliDownloadV2Args, Refusals) {
  // One character more than the 31 an interface id may have. It is short enough to pass the length
  // check on the whole `--path` value, so the refusal comes from the id rule.
  const std::string id32(32, 'i');
  struct Case {
    bool automatic;
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {false, {"download", "run-v2"}, "missing --url-stdin"},
      {true, {"download", "run-auto"}, "missing --url-stdin or --batch-stdin"},
      {false, v2_args({"--url-stdin"}), "--url-stdin/--batch-stdin given more than once"},
      {true, v2_args({"--batch-stdin"}, true), "--url-stdin/--batch-stdin given more than once"},
      {false, v2_args({"--batch-stdin", "x"}), "unknown option --batch-stdin"},
      {true, v2_args({"--destination-dir"}, true), "--destination-dir needs a value"},
      {true, v2_args({"--destination-dir", "a", "--destination-dir", "b"}, true),
       "--destination-dir given more than once"},
      {true, v2_args({"--destination-dir", ""}, true), "--destination-dir value is empty or too long"},
      {true, v2_args({"--destination-dir", std::string(4097, 'd')}, true),
       "--destination-dir value is empty or too long"},
      {false, v2_args({"--destination-dir", "d"}), "unknown option --destination-dir"},
      {false, v2_args({"--bogus", "1"}), "unknown option --bogus"},
      {false, v2_args({"--Bogus", "1"}), "unexpected argument (not echoed)"},
      {false, v2_args({"https://secret.example/", "1"}), "unexpected argument (not echoed)"},
      {false, v2_args({"stray"}), "argument needs a value"},
      {false, v2_args({"--timeout"}), "--timeout needs a value"},
      {false, v2_args({"--path", "b:local:1", "--path", "c:local:1", "--path", "d:local:1",
                       "--path", "e:local:1"}),
       "--path given more than 4 times"},
      {false, v2_args({"--path", ""}), "--path value is empty or too long"},
      {false, v2_args({"--path", "a:local:" + std::string(120, '1')}), "--path value is empty or too long"},
      {false, v2_args({"--path", "a:local"}), "--path needs ID:local|cellular-allowed:BUDGET"},
      {false, v2_args({"--path", id32 + ":local:1"}),
       "--path " + id32 + ": interface id must be 1..31 letters/digits/._- (no ':')"},
      {false, v2_args({"--path", "a/b:local:1"}),
       "--path a/b: interface id must be 1..31 letters/digits/._- (no ':')"},
      // A refused ID is shown through the escaping writer.
      {false, v2_args({"--path", "x\x1b[2J:local:1"}),
       "--path x\\u001b[2J: interface id must be 1..31 letters/digits/._- (no ':')"},
      {false, v2_args({"--path", "eth0:local:5"}), "--path eth0 given twice"},
      {false, v2_args({"--path", "b:local:0"}), "--path b: budget must be a positive integer"},
      {false, v2_args({"--path", "b:local:1:2"}), "--path b: budget must be a positive integer"},
      {false, v2_args({"--path", "b:mobile:1"}), "--path b: type must be \"local\" or \"cellular-allowed\""},
      {false, v2_args({"--destination", "/x"}), "--destination given more than once"},
      {false, v2_args({"--ca-file", ""}), "--ca-file value is empty or too long"},
      {false, v2_args({"--max-object-bytes", "5"}), "--max-object-bytes given more than once"},
      {false, {"download", "run-v2", "--url-stdin", "--destination", "/x", "--path", "a:local:1",
               "--max-object-bytes", "68719476737"}, "--max-object-bytes is not 1..68719476736"},
      {false, {"download", "run-v2", "--url-stdin", "--destination", "/x", "--path", "a:local:1",
               "--max-object-bytes", "1", "--body-budget-bytes", "18446744073709551616"},
       "--body-budget-bytes is not a positive integer"},
      {false, v2_args({"--timeout", "3600001"}), "--timeout is not 1..3600000"},
      {false, v2_args({"--timeout", "+5"}), "--timeout is not 1..3600000"},
      {false, v2_args({"--max-active-ranges", "5"}), "--max-active-ranges is not 1..4"},
      {true, v2_args({"--max-active-ranges", "2"}, true), "--max-active-ranges is for download run-v2 only"},
      {false, v2_args({"--ip-family", "ipv4"}), "--ip-family must be auto, 4 or 6"},
      {false, v2_args({"--format", "ndjson"}), "--format must be text or json"},
      {false, v2_args({"download"}), "expected exactly \"download run-v2\""},
      {true, {"run-auto", "--url-stdin"}, "expected exactly \"download run-auto\""},
      {true, {"download", "run-auto", "--batch-stdin", "--destination", "/x"},
       "--destination is for --url-stdin; --batch-stdin needs --destination-dir"},
      {true, {"download", "run-auto", "--batch-stdin"}, "missing --destination-dir (required with --batch-stdin)"},
      {true, {"download", "run-auto", "--url-stdin"}, "missing --destination"},
      {true, {"download", "run-auto", "--url-stdin", "--destination", "/x", "--destination-dir", "/d"},
       "--destination-dir is for --batch-stdin; --url-stdin needs --destination"},
      {false, {"download", "run-v2", "--url-stdin", "--destination", "/x"}, "missing --path (repeat up to 4 times)"},
      {false, {"download", "run-v2", "--url-stdin", "--destination", "/x", "--path", "a:local:1"},
       "missing --max-object-bytes"},
      {false, {"download", "run-v2", "--url-stdin", "--destination", "/x", "--path", "a:local:1",
               "--max-object-bytes", "1"}, "missing --body-budget-bytes"},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = parse_v2(c.automatic, c.args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(std::string(r.c.detail), c.detail);
  }
}

// The line a refusal prints, and that nothing of a value reaches it.
TEST(CliDownloadV2Args, ErrorLines) {
  // The unknown option's name is printed but the address after it, which carries a user and
  // password, is not. The whole line is compared, so a trace of the value would fail the test.
  auto r = cli({"download", "run-v2", "--url-stdin", "--destination", "/x", "--path", "a:local:1",
                "--max-object-bytes", "1", "--body-budget-bytes", "1", "--secret-url",
                "https://user:pw@host/"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quaymarten: download.run-v2: invalid arguments: unknown option --secret-url\n");
  // Even after `--format json` a v2 command prints its argument errors as a plain text line,
  // unlike `config validate`, which switches to JSON.
  r = cli({"--format", "json", "download", "run-auto"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quaymarten: download.run-auto: invalid arguments: missing --url-stdin or --batch-stdin\n");
  // An interface that does not exist: the session refuses it before anything is read.
  r = cli({"download", "run-auto", "--url-stdin", "--destination", "/tmp/none/x", "--path",
           "qmnosuchif0:local:1", "--max-object-bytes", "1", "--body-budget-bytes", "1"},
          "https://h/f\n");
  // The name is well formed, so the parser accepts it and the refusal is a conflict, 5, instead of
  // the usage error 2.
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quaymarten: download.run-auto: conflict: --path qmnosuchif0: no network interface has "
            "that name (quaymarten interfaces list shows them)\n");
}

}  // namespace
