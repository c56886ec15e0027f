/*
 * Tests the command-line front end from two sides: by starting the built binary and comparing its
 * exit status and both output streams, and by calling the parser, the message formatter and the
 * small text checks in process. Most process tests go through cli(); those that need a closed
 * descriptor or a changed environment start the binary themselves. The in-process tests fill a
 * qm_cli_command by hand or through parse(), and error_line() turns it, together with an exit
 * code, into the one line a user would see. Expected texts are kept byte for byte, so a changed
 * wording, version or JSON key order shows up here.
 */
#include "cli/frontend.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/support.h"

// POSIX leaves this declaration to the program. posix_spawn() takes it below, so that child gets
// the environment of the test process.
extern char** environ;

namespace {

// Holds a slash, so no search through PATH decides which binary is tested.
const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";

// Takes the list by value because the program path is inserted at its front; the caller's table
// row stays as written.
qmtest::RunResult cli(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return qmtest::run(args);
}

const std::string kUsage = "quaymarten: usage (Invalid command or option)\n";
// The JSON form carries the error word and the exit code but not the catalog text that stands in
// parentheses in the plain form.
const std::string kUsageJson = "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n";
const std::string kUnavailable = "quaymarten: capability_unavailable (Capability unavailable)\n";
const std::string kUnavailableJson =
    "{\"schema_version\":1,\"error\":\"capability_unavailable\",\"exit_code\":3}\n";
// Also the first line of --help. The version number stands again in the help and JSON rows below,
// so a new version means changing those as well.
const std::string kVersion = "Quaymarten 1.0.6 CLI0\n";

// One start of the binary per row. The form of an error follows the --format accepted so far: json
// followed by a second --format gives the JSON line, text followed by a second one gives the plain
// line, and the unknown xml leaves the plain default. Limits are tried on both sides: a time-out
// of 60000 passes and 60001 is refused, as are 0, a plus sign and a number too long for 64 bits,
// while leading zeros are accepted.
TEST(CliFrontEnd, ExitCodesAndErrorLines) {
  struct Case {
    std::vector<std::string> args;
    // 2 stands for a malformed command line and 3 for a well-formed command that is unavailable:
    // "events" gives 3, "events now" gives 2. The rows with 5 passed the parser and failed when
    // the interface was looked up.
    int status;
    std::string err;  // exact standard error
    // Only a start, because the reports go on with live data. An empty text asks nothing by
    // itself.
    std::string out;  // start of standard output
  } cases[] = {
      {{}, 2, kUsage, ""},
      {{"help"}, 2, kUsage, ""},
      {{"--help"}, 0, "", "Quaymarten 1.0.6 CLI0\nUsage: quaymarten version | capabilities | status"},
      {{"version"}, 0, "", kVersion},
      {{"--version"}, 0, "", kVersion},
      {{"--format", "json", "version"}, 0, "",
       "{\"schema_version\":1,\"command\":\"version\",\"version\":\"1.0.6\",\"packet\":\"CLI0\"}\n"},
      {{"--format", "json", "--format", "text", "status"}, 2, kUsageJson, ""},
      {{"--format", "text", "--format", "json", "status"}, 2, kUsage, ""},
      {{"--format", "xml", "status"}, 2, kUsage, ""},
      {{"status", "--format"}, 2, kUsage, ""},
      {{"status", "--format", "ndjson"}, 2, kUsageJson, ""},
      {{"events"}, 3, kUnavailable, ""},
      {{"events", "--format", "ndjson"}, 3, kUnavailableJson, ""},
      {{"events", "now"}, 2, kUsage, ""},
      {{"--instance", "box-1", "status"}, 3, kUnavailable, ""},
      {{"--instance", "a/b", "status"}, 2, kUsage, ""},
      {{"--timeout", "60000", "version"}, 0, "", kVersion},
      {{"--timeout", "00060", "version"}, 0, "", kVersion},
      {{"--timeout", "0", "version"}, 2, kUsage, ""},
      {{"--timeout", "60001", "version"}, 2, kUsage, ""},
      {{"--timeout", "+5", "version"}, 2, kUsage, ""},
      {{"--timeout", "99999999999999999999999", "version"}, 2, kUsage, ""},
      {{"--timeout", "5", "--timeout", "5", "version"}, 2, kUsage, ""},
      {{"-v"}, 2, kUsage, ""},
      {{"status", "status"}, 2, kUsage, ""},
      {{"a", "b", "c", "d", "e", "f"}, 2, kUsage, ""},
      {{"status", std::string(513, 'x')}, 2, kUsage, ""},
      {{"jobs", "list"}, 3, kUnavailable, ""},
      {{"jobs", "cancel", "7"}, 3, kUnavailable, ""},
      {{"jobs"}, 2, kUsage, ""},
      {{"policy", "show"}, 3, kUnavailable, ""},
      {{"policy", "set", "vod"}, 3, kUnavailable, ""},
      {{"policy", "set", "fast"}, 2, kUsage, ""},
      {{"policy"}, 2, kUsage, ""},
      {{"budget", "set", "a", "b", "c"}, 3, kUnavailable, ""},
      {{"config", "set", "k", "v"}, 3, kUnavailable, ""},
      {{"torrent", "add", "x"}, 3, kUnavailable, ""},
      {{"torrent", "seed", "x"}, 3, kUnavailable, ""},
      {{"download", "add", "x"}, 3, kUnavailable, ""},
      {{"engine", "stop"}, 3, kUnavailable, ""},
      {{"engine", "start"}, 2, kUsage, ""},
      {{"provider", "enable"}, 3, kUnavailable, ""},
      // Sub-command pairs are found anywhere; their engines are not in this build.
      {{"--format", "json", "torrent", "run", "x"}, 2, kUsageJson, ""},  // no --destination
      {{"--timeout", "5", "upload", "run", "--format", "json"}, 2, kUsageJson, ""},
      {{"update", "check", "--yes"}, 2,
       "quaymarten: usage (update check|install [--yes] [--feed https://...] [--format "
       "text|json])\n",
       ""},
      {{"controller", "serve"}, 2, "controller: --destination must be an existing directory\n", ""},
      {{"status", "controller", "serve"}, 2, kUsage, ""},  // only as the first argument
      {{"download", "run", "--format", "json"}, 2, kUsageJson, ""},
      {{"config", "validate"}, 2, kUsage, ""},
      // run-v2 and run-auto speak English only: --locale is not theirs.
      {{"download", "run-auto", "--locale", "de"},
       2, "quaymarten: download.run-auto: invalid arguments: unknown option --locale\n", ""},
      {{"interfaces", "show", "bad/id"}, 2, kUsage, ""},
      {{"interfaces", "show", "nosuch0"}, 5,
       "quaymarten: interface_not_found (Interface not found in current observation)\n", ""},
      {{"--format", "json", "interfaces", "show", "nosuch0"}, 5,
       "{\"schema_version\":1,\"error\":\"interface_not_found\",\"exit_code\":5}\n", ""},
      {{"interfaces", "show", "lo"}, 0, "", "Interfaces command=interfaces.show "},
      {{"--locale", "fr", "interfaces", "list"}, 0, "", "Interfaces command=interfaces.list "},
      {{"--locale", "pl", "status"}, 0, "", "Stan command=status "},
      {{"--locale", "de", "--help"}, 0, "", "Quaymarten 1.0.6 CLI0\nAufruf: quaymarten version"},
      {{"--locale", "xx", "status"}, 2, kUsage, ""},
      {{"--locale", "DE", "status"}, 2, kUsage, ""},
      // A second --locale is refused; the first one chose the language of the message.
      {{"--locale", "de", "--locale", "fr", "status"}, 2,
       "quaymarten: usage (Ungültiger Befehl oder Option)\n", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    // Cut to 40 characters so that the row with a 513-character argument does not flood the
    // failure message.
    for (const auto& a : c.args) line += a.substr(0, 40) + " ";
    qmtest::RunResult r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.err, c.err) << line;
    // substr() clamps its length, so output shorter than expected fails the comparison instead of
    // throwing.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line;
    // The rows that fail have an empty expected start, which matches anything; this check is what
    // keeps a failing command from printing half a report.
    if (c.status != 0) { EXPECT_EQ(r.out, "") << line; }
  }
}

// The surplus word "now" makes the command fail with the locale already chosen. The exit code and
// the word "usage" stay the same in each language; only the text in parentheses changes.
TEST(CliFrontEnd, EveryLocaleOnOneMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "Invalid command or option"},
      {"de", "Ungültiger Befehl oder Option"},
      {"fr", "Commande ou option non valide"},
      {"es", "Comando u opción no válido"},
      {"it", "Comando o opzione non valido"},
      {"pt-PT", "Comando ou opção inválido"},
      {"nl", "Ongeldige opdracht of optie"},
      {"pl", "Nieprawidłowe polecenie lub opcja"},
      {"sv", "Ogiltigt kommando eller alternativ"},
  };
  for (const auto& [code, text] : cases) {
    qmtest::RunResult r = cli({"--locale", code, "status", "now"});
    EXPECT_EQ(r.status, 2) << code;
    EXPECT_EQ(r.err, std::string("quaymarten: usage (") + text + ")\n") << code;
  }
  // Apostrophes of the French and Italian texts are U+2019.
  qm_cli_command cmd{};
  char line[256];
  // The zeroed command leaves json at 0, so error_line() writes the plain form, and swapping the
  // catalog changes the language alone.
  cmd.catalog = qm_catalog_find("fr");
  qm::cli::error_line(6, &cmd, line, sizeof line);
  // A hex escape runs on for as long as hex digits follow. It ends here because "o" is not one; a
  // word starting with a to f would need the literal split.
  EXPECT_STREQ(line, "quaymarten: io_failure (Erreur d\xe2\x80\x99observation ou de sortie)\n");
  cmd.catalog = qm_catalog_find("it");
  qm::cli::error_line(5, &cmd, line, sizeof line);
  EXPECT_STREQ(line,
               "quaymarten: interface_not_found (Interfaccia assente nell\xe2\x80\x99osservazione "
               "corrente)\n");
}

// The word in the error line depends on the code and the kind of command, the reason on the code
// alone. So 5 gives interface_not_found for a status and job_conflict for a download run, yet the
// reason is "conflict" both times. A code without an entry, such as 42, falls back to
// unknown_error and "failed".
TEST(CliFrontEnd, ErrorWordsAndReasons) {
  struct Case {
    int code;
    uint32_t kind;
    const char* word;
    const char* reason;
  } cases[] = {
      {2, QM_CLI_STATUS, "usage", "invalid arguments"},
      {3, QM_CLI_STATUS, "capability_unavailable", "capability unavailable"},
      {4, QM_CLI_STATUS, "permission_denied", "permission denied"},
      {5, QM_CLI_STATUS, "interface_not_found", "conflict"},
      {5, QM_CLI_DOWNLOAD_RUN, "job_conflict", "conflict"},
      {6, QM_CLI_STATUS, "io_failure", "I/O failure"},
      {7, QM_CLI_STATUS, "invalid_observation", "integrity check failed"},
      {7, QM_CLI_DOWNLOAD_RUN, "integrity_failure", "integrity check failed"},
      {8, QM_CLI_STATUS, "budget_exhausted", "budget exhausted"},
      {9, QM_CLI_STATUS, "timeout", "timed out"},
      {130, QM_CLI_STATUS, "interrupted", "interrupted"},
      {42, QM_CLI_STATUS, "unknown_error", "failed"},
  };
  for (const auto& c : cases) {
    qm_cli_command cmd{};
    cmd.kind = c.kind;
    // The expected JSON line holds no catalog text, so this test pins the words and leaves
    // translations to the others.
    cmd.json = 1;
    cmd.catalog = qm_catalog_english();
    char line[256];
    qm::cli::error_line(c.code, &cmd, line, sizeof line);
    EXPECT_EQ(std::string(line), "{\"schema_version\":1,\"error\":\"" + std::string(c.word) +
                                     "\",\"exit_code\":" + std::to_string(c.code) + "}\n");
    EXPECT_STREQ(qm_cli_reason(c.code), c.reason);
  }
  // Success has a reason text but no error line to compare, so it stays out of the table.
  EXPECT_STREQ(qm_cli_reason(0), "ok");
}

// A download run that ends with 5 (its destination's name is taken, by a link for instance, or
// its resume folder is in use) or 7 (the download failed its integrity check) says so with its
// own word and text in every language; no interface is missing there, and no observation is
// invalid. Other commands keep the interface-missing and invalid-observation texts.
TEST(CliFrontEnd, DownloadConflictAndIntegrityHaveTheirOwnTexts) {
  // The last row of each code repeats a locale with another kind, which shows that the kind makes
  // the difference: 5 in "sv" is job_conflict for a download run and interface_not_found for
  // interfaces show.
  const struct {
    int code;
    const char* locale;
    uint32_t kind;
    // Compared byte by byte: an accented letter written in decomposed form would look the same
    // here and still fail.
    const char* line;
  } cases[] = {
      {5, "en", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (Destination already exists or is in use)\n"},
      {5, "de", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (Ziel existiert bereits oder wird verwendet)\n"},
      {5, "fr", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (La destination existe déjà ou est utilisée)\n"},
      {5, "es", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (El destino ya existe o está en uso)\n"},
      {5, "it", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (La destinazione esiste già o è in uso)\n"},
      {5, "pt-PT", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (O destino já existe ou está em uso)\n"},
      {5, "nl", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (Bestemming bestaat al of is in gebruik)\n"},
      {5, "pl", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (Miejsce docelowe już istnieje lub jest w użyciu)\n"},
      {5, "sv", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: job_conflict (Målet finns redan eller används)\n"},
      {5, "sv", QM_CLI_INTERFACES_SHOW,
       "quaymarten: interface_not_found (Gränssnitt saknas i aktuell observation)\n"},
      {7, "en", QM_CLI_DOWNLOAD_RUN, "quaymarten: integrity_failure (Integrity check failed)\n"},
      {7, "de", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Integritätsprüfung fehlgeschlagen)\n"},
      {7, "fr", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Échec de la vérification d\u2019intégrité)\n"},
      {7, "es", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Falló la comprobación de integridad)\n"},
      {7, "it", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Verifica di integrità non riuscita)\n"},
      {7, "pt-PT", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Falha na verificação de integridade)\n"},
      {7, "nl", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Integriteitscontrole mislukt)\n"},
      {7, "pl", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Kontrola integralności nie powiodła się)\n"},
      {7, "sv", QM_CLI_DOWNLOAD_RUN,
       "quaymarten: integrity_failure (Integritetskontrollen misslyckades)\n"},
      {7, "en", QM_CLI_STATUS, "quaymarten: invalid_observation (Invalid observation)\n"},
  };
  for (const auto& c : cases) {
    // The trace leaves out the kind, so the two rows for 5 and "sv" share one trace and are told
    // apart by their expected lines.
    SCOPED_TRACE(qmtest::cat(std::to_string(c.code), " ", c.locale));
    qm_cli_command cmd{};
    cmd.kind = c.kind;
    cmd.catalog = qm_catalog_find(c.locale);
    // Ends the whole test at an unknown locale, before error_line() is handed a null catalog;
    // later rows are then not run.
    ASSERT_NE(cmd.catalog, nullptr);
    char line[256];
    qm::cli::error_line(c.code, &cmd, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
}

// Options stand both before and after the command words, and the interface name holds a colon,
// which parse() must accept.
TEST(CliFrontEnd, ParsedFields) {
  std::vector<std::string> args = {"quaymarten", "--timeout", "250", "interfaces", "show", "eth0:1",
                                   "--format", "json", "--locale", "nl"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not grow or change for as long as
  // argv is in use.
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array as main() receives it. The count passed to parse() is args.size(), 10 here, and
  // leaves this null out.
  argv.push_back(nullptr);
  // Left uninitialised on purpose of the checks below: parse() has to set each field they read,
  // including instance, for which no option is given.
  qm_cli_command cmd;
  // ASSERT, because the checks after it follow pointers that only a successful parse fills in.
  ASSERT_EQ(qm::cli::parse(int(args.size()), argv.data(), &cmd), 0);
  EXPECT_EQ(cmd.kind, QM_CLI_INTERFACES_SHOW);
  EXPECT_EQ(cmd.timeout_ms, 250u);
  EXPECT_STREQ(cmd.interface, "eth0:1");
  EXPECT_EQ(cmd.json, 1);
  EXPECT_EQ(cmd.ndjson, 0);
  EXPECT_STREQ(cmd.catalog->code, "nl");
  EXPECT_EQ(cmd.instance, nullptr);
}

TEST(CliFrontEnd, SmallTextChecks) {
  // Four bytes hold "abc" and its terminator exactly; "abcd" would need five. An empty text is
  // refused although it would fit.
  char buf[4];
  EXPECT_TRUE(qm::cli::copy(buf, sizeof buf, "abc"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(qm::cli::copy(buf, sizeof buf, "abcd"));
  EXPECT_FALSE(qm::cli::copy(buf, sizeof buf, ""));
  // The longest accepted name has 31 characters; 32 is one too many.
  EXPECT_TRUE(qm::cli::interface_id(std::string(31, 'a').c_str()));
  EXPECT_FALSE(qm::cli::interface_id(std::string(32, 'a').c_str()));
  EXPECT_FALSE(qm::cli::interface_id(""));
  EXPECT_FALSE(qm::cli::interface_id("en 0"));
  uint64_t v = 0;
  // The second argument is the largest value allowed, itself included. The smallest is 1, so "0"
  // is refused under a limit of 10 just as "11" is.
  EXPECT_TRUE(qm::cli::decimal("18446744073709551615", UINT64_MAX, &v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_FALSE(qm::cli::decimal("18446744073709551616", UINT64_MAX, &v));
  EXPECT_FALSE(qm::cli::decimal("0", 10, &v));
  EXPECT_FALSE(qm::cli::decimal("11", 10, &v));
  // Leading blanks are refused, where strtoull() would skip them.
  EXPECT_FALSE(qm::cli::decimal(" 1", 10, &v));
}

// With descriptor 1 closed the report cannot be written, and the command must say so with exit
// code 6 instead of ending as a success.
TEST(CliFrontEnd, ClosedStandardOutputExits6) {
  qmtest::TempDir dir;
  const std::string err_path = dir / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added. The open below names 2 as its target, so the
  // file ends up there even though 1 is the lowest free number, and 1 stays closed.
  posix_spawn_file_actions_addclose(&fa, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn() wants an array of non-const char pointers, so the arguments need writable
  // strings that outlive the call.
  std::string a0 = kBin, a1 = "status";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid;
  // Returns an error number directly instead of setting errno, hence the comparison with 0.
  ASSERT_EQ(posix_spawn(&pid, kBin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  // Waiting also makes sure the child has finished writing before its error file is read.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // WEXITSTATUS() has a meaning only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 6);
  EXPECT_EQ(qmtest::read_file(err_path), "quaymarten: io_failure (Observation or output I/O failure)\n");
}

// Root started with another user's HOME (as sudo -E leaves it) keeps its own folders, and the
// commands that keep files there (upload, update) say so once before they start; the others
// stay quiet.
TEST(CliFrontEnd, RootSaysWhenItPassesOverAnotherUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a home to another user";
  // Points to storage that a later user lookup in this process may overwrite; pw_dir is copied
  // into the note before any such call here.
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  qmtest::TempDir dir;
  const std::string home = dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  // The note expected below calls this owner "nobody", so the user database of the test machine
  // has to give user id 65534 that name.
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"XDG_CONFIG_HOME", dir / "config"},
                                                  {"XDG_STATE_HOME", dir / "state"},
                                                  {"QUAYMARTEN_STATE_DIR", ""}};
  const std::string note = "quaymarten: HOME=" + home + " is not used by root (" + home +
                           ": a folder of user nobody); using " + root->pw_dir + " instead\n";
  for (const char* command : {"upload", "update"}) {
    SCOPED_TRACE(command);
    // The exit status is not checked, and more text may follow the note, so the command itself
    // need not succeed. The empty second argument is its standard input.
    const qmtest::RunResult r = qmtest::run({kBin, command, "run-nothing"}, {}, env);
    // Searching backwards from position 0 can match only there, which makes this a test that the
    // text starts with the note.
    EXPECT_EQ(r.err.rfind(note, 0), 0u) << r.err;
    // Starting at 1 skips the copy just found at 0, so a hit would be a second note.
    EXPECT_EQ(r.err.find(note, 1), std::string::npos) << "once: " << r.err;
  }
  // Runs with the same environment, so the silence comes from the command and not from a different
  // HOME.
  const qmtest::RunResult quiet = qmtest::run({kBin, "version"}, {}, env);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
