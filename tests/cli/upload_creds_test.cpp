// `quaymarten upload credentials set|delete` with gnome-keyring on a private session bus: the
// keys typed at a pseudo-terminal never show and the terminal gets its echo back on every way
// out; keys from a pipe; the stored profile drives an upload against moto_server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/keyring.h"
#include "common/moto.h"
#include "common/support.h"

namespace {

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kPty = std::string(QM_SOURCE_DIR) + "/tests/cli/pty_run.py";
const std::string kPrompt = "access key, secret key, optional session token (one per line, not shown):";
const std::string kStdinUsage =
    "quaymarten: usage (stdin needs the access key and the secret key, one per line)\n";

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct PtyRun {
  int status = -999;  // minus the signal number when a signal ended the program
  std::string echo;   // "echo" or "-echo" afterwards
  std::string shown;  // everything the terminal showed
};

class InteropCliCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(!qmtest::which("secret-tool").empty() && !qmtest::which("stty").empty(),
               "secret-tool and stty");
    QM_REQUIRE(ks.start(), ks.why());
    env = ks.env();
    env["QUAYMARTEN_STATE_DIR"] = dir / "state";
  }
  qmtest::RunResult tool(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    return qmtest::run(argv, input, env);
  }
  // `credentials set` for the profile on a pseudo-terminal, typing the chunks after the prompt.
  PtyRun typed(const std::string& profile, const std::string& chunks_json) {
    auto r = qmtest::run({qmtest::which("python3"), kPty, kPrompt, chunks_json, kBin, "upload",
                          "credentials", "set", "--profile", profile},
                         {}, env);
    PtyRun p;
    const size_t a = r.out.find('\n'), b = r.out.find('\n', a + 1);
    if (r.status != 0 || a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "pty_run failed: " << r.out << r.err;
      return p;
    }
    p.status = std::stoi(r.out.substr(0, a));
    p.echo = r.out.substr(a + 1, b - a - 1);
    p.shown = unhex(r.out.substr(b + 1, r.out.find('\n', b + 1) - b - 1));
    return p;
  }
  // The stored item of the profile as secret-tool shows it ("" when there is none).
  std::string stored(const std::string& profile) {
    auto r = qmtest::run({qmtest::which("secret-tool"), "lookup", "service", "com.quaymarten.s3",
                          "account", profile},
                         {}, ks.env());
    return r.status == 0 ? r.out : "";
  }
  qmtest::TempDir dir;
  qmtest::KeyringSession ks;
  std::map<std::string, std::string> env;
};

TEST_F(InteropCliCredentials, TypedAtATerminal) {
  // Success, with a third empty line: no session token.
  PtyRun p = typed("work", R"(["AKIATYPED\n", "typed-secret-42\n", "\n"])");
  EXPECT_EQ(p.status, 0) << p.shown;
  EXPECT_EQ(p.echo, "echo");
  EXPECT_NE(p.shown.find(kPrompt), std::string::npos) << p.shown;
  EXPECT_NE(p.shown.find("upload.credentials.set profile=work status=ok"), std::string::npos)
      << p.shown;
  EXPECT_EQ(p.shown.find("typed-secret"), std::string::npos) << p.shown;
  EXPECT_EQ(p.shown.find("AKIATYPED"), std::string::npos) << p.shown;
  EXPECT_EQ(stored("work"), "access_key=AKIATYPED\nsecret_key=typed-secret-42\n");

  // Failure: end of input (Ctrl-D) after the access key.
  p = typed("half", R"(["AKIAHALF\n", "\u0004"])");
  EXPECT_EQ(p.status, 2) << p.shown;
  EXPECT_EQ(p.echo, "echo");
  EXPECT_NE(p.shown.find(kStdinUsage.substr(0, kStdinUsage.size() - 1)), std::string::npos)
      << p.shown;
  EXPECT_EQ(stored("half"), "");

  // Ctrl-C while the secret is half typed, and SIGTERM while it waits: the signal ends the
  // program as it would have, with the echo back on.
  p = typed("cut", R"(["AKIACUT\n", "half-typed-sec", "\u0003"])");
  EXPECT_EQ(p.status, -2) << p.shown;
  EXPECT_EQ(p.echo, "echo");
  EXPECT_EQ(p.shown.find("half-typed"), std::string::npos) << p.shown;
  p = typed("term", R"(["AKIATERM\n", "!SIGTERM"])");
  EXPECT_EQ(p.status, -15) << p.shown;
  EXPECT_EQ(p.echo, "echo");
  EXPECT_EQ(stored("cut") + stored("term"), "");
}

TEST_F(InteropCliCredentials, PipedKeysDeleteAndUsage) {
  qmtest::RunResult r = tool({"upload", "credentials", "set", "--profile", "one"}, "AKIA1\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kStdinUsage);
  EXPECT_EQ(stored("one"), "");
  // A secret over 127 bytes, and an empty access key, are refused alike.
  r = tool({"upload", "credentials", "set", "--profile", "one"}, "A\n" + std::string(128, 's') + "\n");
  EXPECT_EQ(r.status, 2);
  r = tool({"upload", "credentials", "set", "--profile", "one", "--format", "json"}, "\nS\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n");
  EXPECT_EQ(stored("one"), "");

  // CRLF lines, a session token and no final line feed.
  r = tool({"--format", "json", "upload", "credentials", "--profile", "one", "set", "--format",
            "json"},
           "AKIA1\r\nsecret-1\r\ntoken-1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"schema_version\":1,\"command\":\"upload.credentials.set\",\"profile\":\"one\","
            "\"status\":\"ok\"}\n");
  EXPECT_EQ(stored("one"), "access_key=AKIA1\nsecret_key=secret-1\nsession_token=token-1\n");

  r = tool({"upload", "credentials", "delete", "--profile", "one"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "upload.credentials.delete profile=one status=ok\n");
  EXPECT_EQ(stored("one"), "");
  r = tool({"upload", "credentials", "delete", "--profile", "one"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "quaymarten: not_found (no credentials stored for this profile)\n");
  r = tool({"upload", "credentials", "delete", "--profile", "one", "--format", "json"});
  EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"not_found\",\"exit_code\":5}\n");

  const std::vector<std::vector<std::string>> usage = {
      {"upload", "credentials"},
      {"upload", "credentials", "set"},
      {"upload", "credentials", "set", "delete", "--profile", "x"},
      {"upload", "credentials", "set", "--profile", "x", "--profile", "y"},
      {"upload", "credentials", "set", "--profile", ".x"},
      {"upload", "credentials", "set", "--profile"},
      {"upload", "credentials", "list", "--profile", "x"},
  };
  for (const auto& args : usage) {
    r = tool(args, "A\nB\n");
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.err.rfind("quaymarten: usage\n upload run", 0), 0u) << r.err;
  }
}

// A locked collection refuses every command that reaches the keys, and the refusal names the
// keyring (what is refused here), not the other platform's store.
TEST_F(InteropCliCredentials, LockedKeyringIsNamed) {
  ASSERT_EQ(tool({"upload", "credentials", "set", "--profile", "one"}, "AKIA1\nsecret-1\n").status,
            0);
  auto lock = qmtest::run({qmtest::which("dbus-send"), "--session", "--print-reply",
                           "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"},
                          {}, ks.env());
  ASSERT_EQ(lock.status, 0) << lock.err;
  qmtest::write_file(dir / "f.bin", "x", 0600);
  const std::vector<std::vector<std::string>> refused = {
      {"upload", "credentials", "set", "--profile", "one"},
      {"upload", "credentials", "delete", "--profile", "one"},
      {"upload", "run", "--source", dir / "f.bin", "--endpoint", "https://127.0.0.1:9",
       "--region", "r", "--bucket", "bucket", "--profile", "one"},
  };
  for (const auto& args : refused) {
    const qmtest::RunResult r = tool(args, "AKIA2\nsecret-2\n");
    EXPECT_EQ(r.status, 4) << args[2];
    EXPECT_EQ(r.err, "quaymarten: permission (the keyring refused access)\n") << args[2];
  }
}

// Keys stored through the command serve an upload by profile against moto with signature
// checks; a profile that holds nothing gives 5.
TEST_F(InteropCliCredentials, ProfileDrivesAnUpload) {
  QM_REQUIRE(!qmtest::which("aws").empty(), "awscli");
  qmtest::Moto moto;
  QM_REQUIRE(moto.start(), moto.why());
  qmtest::RunResult r = tool({"upload", "credentials", "set", "--profile", "moto"},
                             moto.access_key() + "\n" + moto.secret_key() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  qmtest::write_file(dir / "f.bin", qmtest::random_bytes(100000, 9), 0600);
  const std::vector<std::string> run = {"upload", "run", "--source", dir / "f.bin", "--endpoint",
                                        moto.endpoint(), "--region", moto.region(), "--bucket",
                                        "bucket", "--ca-file", moto.ca_file(), "--profile"};
  std::vector<std::string> args = run;
  args.push_back("moto");
  r = tool(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("upload.run status=ok exit_code=0 bucket=bucket key=f.bin "),
            std::string::npos)
      << r.out;
  args.back() = "nobody";
  r = tool(args);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err,
            "quaymarten: credentials (no credentials stored for this profile (upload credentials "
            "set))\n");
}

// Without a session bus there is no store: "unavailable", exit 3, for set, delete and a run by
// profile alike.
TEST(CliCredentialsNoBus, Unavailable) {
  qmtest::TempDir dir;
  const std::map<std::string, std::string> env = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus"},
      {"XDG_RUNTIME_DIR", dir.path()},
      {"DISPLAY", ""},
      {"QUAYMARTEN_STATE_DIR", dir / "state"}};
  const std::string line =
      "quaymarten: unavailable (no credential store on this platform; use --credentials-file)\n";
  auto r = qmtest::run({kBin, "upload", "credentials", "set", "--profile", "p"}, "A\nB\n", env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, line);
  r = qmtest::run({kBin, "upload", "credentials", "delete", "--profile", "p", "--format", "json"},
                  {}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"unavailable\",\"exit_code\":3}\n");
  qmtest::write_file(dir / "f", "x", 0600);
  r = qmtest::run({kBin, "upload", "run", "--source", dir / "f", "--endpoint",
                   "https://127.0.0.1:9", "--region", "r", "--bucket", "bucket", "--profile", "p"},
                  {}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, line);
}

}  // namespace
