// `quaymarten upload run|abort` through the built tool against moto_server with signature
// checks: exit codes, the three report forms, pause by SIGINT and resume, abort; and through a
// relay, a key and an ETag that are no clean text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/moto.h"
#include "common/owner_steps.h"
#include "common/s3_relay.h"
#include "common/support.h"
#include "s3/upload_support.h"

namespace {

using s3test::MiB;

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kUsage =
    "quaymarten: usage\n upload run --source FILE --endpoint URL --region R --bucket B [--key "
    "KEY] (--profile NAME | --credentials-file PATH)\n  [--interface ID] [--part-size BYTES] "
    "[--budget-bytes N] [--journal PATH] [--ca-file PEM] [--format text|json|ndjson]\n upload "
    "abort (same options as run)\n upload credentials set --profile NAME   (stdin: access key, "
    "secret key[, session token], one per line)\n upload credentials delete --profile NAME\n";
const std::string kUsageJson = "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n";

using Args = std::vector<std::string>;

Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The value of a JSON field as it stands in the line (number, literal or quoted string).
std::string field(const std::string& line, const std::string& name) {
  const std::string k = "\"" + name + "\":";
  size_t a = line.find(k);
  if (a == std::string::npos) return "<none>";
  a += k.size();
  size_t b = a;
  if (line[a] == '"') {
    for (b = a + 1; b < line.size() && line[b] != '"'; ++b)
      if (line[b] == '\\') ++b;
    ++b;
  } else {
    b = line.find_first_of(",}", a);
  }
  return line.substr(a, b - a);
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < s.size()) {
    size_t b = s.find('\n', a);
    if (b == std::string::npos) b = s.size();
    out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

std::string unquoted(const std::string& etag) { return etag.substr(1, etag.size() - 2); }

class InteropCliUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(!qmtest::which("aws").empty(), "awscli");
    QM_REQUIRE(moto.start(), moto.why());
    creds = dir / "creds";
    qmtest::write_file(creds,
                       "access_key=" + moto.access_key() + "\nsecret_key=" + moto.secret_key() + "\n",
                       0600);
  }
  // A source file of `size` random bytes named `name`.
  std::string source(const std::string& name, size_t size, unsigned seed) {
    const std::string path = dir / name;
    qmtest::write_file(path, qmtest::random_bytes(size, seed), 0600);
    return path;
  }
  Args job(const std::string& src, const std::string& credentials = {}) {
    return {"upload", "run", "--source", src, "--endpoint", moto.endpoint(), "--region",
            moto.region(), "--bucket", "bucket", "--credentials-file",
            credentials.empty() ? creds : credentials, "--ca-file", moto.ca_file()};
  }
  qmtest::RunResult tool(const Args& args, const std::string& input = {}) {
    return qmtest::run(cat({kBin}, args), input, {{"QUAYMARTEN_STATE_DIR", dir / "state"}});
  }
  std::string fetched_sha(const std::string& key) {
    auto r = moto.aws({"s3api", "get-object", "--bucket", "bucket", "--key", key, dir / "got"});
    return r.status == 0 ? qmtest::sha256sum(dir / "got") : "get-object failed: " + r.err;
  }
  qmtest::TempDir dir;
  qmtest::Moto moto;
  std::string creds;
};

TEST_F(InteropCliUpload, ExitCodes) {
  const std::string src = source("six.bin", 6 * MiB, 1);
  const std::string loose = dir / "loose";
  qmtest::write_file(loose, qmtest::read_file(creds), 0644);
  const std::string wrong = dir / "wrong";
  qmtest::write_file(wrong, "access_key=" + moto.access_key() + "\nsecret_key=not-the-secret\n",
                     0600);
  const Args base = {"upload", "run", "--source", src, "--endpoint", moto.endpoint(),
                     "--region", moto.region(), "--ca-file", moto.ca_file()};
  const Args bucket = {"--bucket", "bucket"};
  const Args file = {"--credentials-file", creds};
  const std::string cred_line =
      "quaymarten: credentials (credentials file unreadable, not private (0600, own user) or "
      "malformed)\n";
  struct Case {
    const char* what;
    Args args;
    int status;
    std::string err;  // the whole of standard error, when not empty
    std::string out_has;
  } const cases[] = {
      {"profile and file", cat(cat(base, bucket), cat(file, {"--profile", "work"})), 2, kUsage, ""},
      {"neither", cat(base, bucket), 2, kUsage, ""},
      {"neither, json", cat(cat(base, bucket), {"--format", "json"}), 2, kUsageJson, ""},
      {"second bucket", cat(cat(cat(base, bucket), file), {"--bucket", "other"}), 2, kUsage, ""},
      {"unknown option", cat(cat(cat(base, bucket), file), {"--speed", "9"}), 2, kUsage, ""},
      {"missing value", cat(cat(cat(base, bucket), file), {"--key"}), 2, kUsage, ""},
      {"bad number", cat(cat(cat(base, bucket), file), {"--part-size", "5M"}), 2, kUsage, ""},
      {"bad profile", cat(cat(base, bucket), {"--profile", "-x"}), 2, kUsage, ""},
      {"bad format", cat(cat(cat(base, bucket), file), {"--format", "xml"}), 2, kUsage, ""},
      {"sub-command", {"upload", "list", "--format", "json"}, 2, kUsageJson, ""},
      // The engine refuses a part size below 5 MiB: the job is invalid.
      {"part size too small", cat(cat(cat(base, bucket), file), {"--part-size", "1"}), 2, "",
       "status=invalid"},
      {"second part size wins",
       cat(cat(cat(base, bucket), file), {"--part-size", "1", "--part-size", "5242880"}), 0, "",
       "parts=2 uploaded=2"},
      {"credentials 0644", cat(cat(base, bucket), {"--credentials-file", loose}), 4, cred_line, ""},
      {"credentials missing", cat(cat(base, bucket), {"--credentials-file", dir / "none"}), 6,
       cred_line, ""},
      {"wrong secret", cat(cat(base, bucket), {"--credentials-file", wrong}), 4,
       "quaymarten: upload.run: http\n", "last_http=403"},
      {"missing bucket", cat(cat(base, {"--bucket", "nosuch"}), file), 3,
       "quaymarten: upload.run: http\n", "last_http=404"},
  };
  for (const Case& c : cases) {
    const qmtest::RunResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    if (!c.err.empty()) { EXPECT_EQ(r.err, c.err) << c.what; }
    if (c.status == 2 && c.out_has.empty()) { EXPECT_EQ(r.out, "") << c.what; }
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.what << "\n" << r.out;
  }
  // A relative QUAYMARTEN_STATE_DIR names no folder (it would follow the working folder); a
  // file where the state folder should be is named.
  const std::string in_the_way = dir / "file";
  qmtest::write_file(in_the_way, "not a folder\n");
  const qmtest::RunResult r =
      qmtest::run(cat({"/usr/bin/env", "-C", dir.path(), kBin}, cat(cat(base, bucket), file)), {},
                  {{"QUAYMARTEN_STATE_DIR", "relative"}, {"XDG_STATE_HOME", in_the_way}});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_EQ(r.err, "quaymarten: io (cannot create the upload journal directory: " + in_the_way +
                       ": not a folder)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "relative"));
}

TEST_F(InteropCliUpload, ReportsAndTheDefaultKey) {
  const std::string data_json = qmtest::random_bytes(6 * MiB, 2);
  const std::string json_src = dir / "report.json.bin";
  qmtest::write_file(json_src, data_json, 0600);
  qmtest::RunResult r =
      tool(cat(job(json_src), {"--part-size", "5242880", "--format", "json"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"schema_version\":1,\"command\":\"upload.run\",\"status\":\"ok\",\"exit_code\":0,"
            "\"bucket\":\"bucket\",\"key\":\"report.json.bin\",\"interface\":null,"
            "\"resumed\":false,\"part_count\":2,\"parts_uploaded\":2,\"parts_reused\":0,"
            "\"bytes_sent\":6291456,\"retries\":0,\"last_http\":200,\"journal_kept\":false,"
            "\"etag\":\"\\\"" +
                unquoted(s3test::multipart_etag(data_json, 5 * MiB)) + "\\\"\"}\n");
  // Without --key the object is named after the file.
  EXPECT_EQ(fetched_sha("report.json.bin"), qmtest::sha256sum(json_src));

  const std::string data_text = qmtest::random_bytes(3 * MiB, 3);
  const std::string text_src = dir / "report.txt.bin";
  qmtest::write_file(text_src, data_text, 0600);
  r = tool(cat(job(text_src), {"--key", "report-text.bin"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "upload.run status=ok exit_code=0 bucket=bucket key=report-text.bin "
            "interface=default resumed=no parts=1 uploaded=1 reused=0 bytes_sent=3145728 "
            "retries=0 last_http=200 journal_kept=no etag=" +
                s3test::multipart_etag(data_text, 16 * MiB) + "\n");
  EXPECT_EQ(fetched_sha("report-text.bin"), qmtest::sha256sum(text_src));

  const std::string nd_src = source("report.nd.bin", 11 * MiB, 4);
  r = tool(cat(job(nd_src), {"--part-size", "5242880", "--format", "ndjson"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.rfind("{\"schema_version\":1,\"event\":\"progress\",\"bytes_done\":", 0), 0u) << l;
    EXPECT_EQ(field(l, "total_bytes"), std::to_string(11 * MiB));
    const uint64_t done = std::stoull(field(l, "bytes_done"));
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(last, 11 * MiB);
  const std::string& result = lines.back();
  EXPECT_EQ(result.rfind("{\"schema_version\":1,\"event\":\"result\",\"command\":\"upload.run\","
                         "\"status\":\"ok\",\"exit_code\":0,\"bucket\":\"bucket\","
                         "\"key\":\"report.nd.bin\",",
                         0),
            0u)
      << result;
  EXPECT_EQ(field(result, "part_count"), "3");
}

// Waits until the run `p` (5 MiB parts, NDJSON into `log`) has its first part acknowledged;
// false when it ended or a minute passed first.
bool past_first_part(qmtest::Process& p, const std::string& log) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string k = "\"event\":\"progress\",\"bytes_done\":";
  while (p.running() && std::chrono::steady_clock::now() < end) {
    const std::string out = qmtest::read_file(log);
    for (size_t at = out.find(k); at != std::string::npos; at = out.find(k, at + 1)) {
      // Past the first part's 5 MiB: the progress counts a part's bytes on the wire before its
      // answer, and only more than one part's worth means the first one is journalled.
      if (std::stoull(out.substr(at + k.size(), 20)) > 5 * MiB) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs `args` (5 MiB parts, NDJSON) in the background and sends SIGINT once the first part is
// acknowledged. A launcher (env -C DIR) may run the tool from another folder.
qmtest::RunResult interrupted(const Args& args, const std::string& state, const std::string& log,
                              const Args& launcher = {}) {
  qmtest::Process p(cat(cat(launcher, {kBin}), args), {{"QUAYMARTEN_STATE_DIR", state}}, log);
  if (past_first_part(p, log)) kill(p.pid(), SIGINT);
  qmtest::RunResult r;
  r.status = p.wait(std::chrono::seconds(60));
  r.out = qmtest::read_file(log);
  return r;
}

TEST_F(InteropCliUpload, SigintPausesThenTheSameCommandResumes) {
  const std::string src = source("big.bin", 80 * MiB, 5);
  const Args args = cat(job(src), {"--part-size", "5242880", "--format", "ndjson"});
  qmtest::RunResult r = interrupted(args, dir / "state", dir / "run1.log");
  ASSERT_EQ(r.status, 130) << r.out;
  EXPECT_NE(r.out.find("\"status\":\"paused\",\"exit_code\":130,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"journal_kept\":true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("quaymarten: upload.run: paused, journal kept (run the same command to "
                       "resume or `upload abort` to delete)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(s3test::uploads_of(moto, moto.endpoint(), "big.bin").size(), 1u);

  r = tool(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string result = lines_of(r.out).back();
  EXPECT_EQ(field(result, "resumed"), "true") << result;
  EXPECT_EQ(field(result, "journal_kept"), "false");
  EXPECT_NE(field(result, "parts_reused"), "0");
  EXPECT_EQ(std::stoul(field(result, "parts_reused")) + std::stoul(field(result, "parts_uploaded")),
            16u);
  EXPECT_EQ(fetched_sha("big.bin"), qmtest::sha256sum(src));
  EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), "big.bin").empty());
}

TEST_F(InteropCliUpload, AbortAfterPauseLeavesNoUpload) {
  const std::string src = source("halted.bin", 80 * MiB, 6);
  const Args args = cat(job(src), {"--part-size", "5242880", "--format", "ndjson"});
  qmtest::RunResult r = interrupted(args, dir / "state", dir / "run.log");
  ASSERT_EQ(r.status, 130) << r.out;
  ASSERT_EQ(s3test::uploads_of(moto, moto.endpoint(), "halted.bin").size(), 1u);
  Args abort = args;
  abort[1] = "abort";
  r = tool(cat(abort, {"--format", "json"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(field(r.out, "command"), "\"upload.abort\"");
  EXPECT_EQ(field(r.out, "journal_kept"), "false");
  EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), "halted.bin").empty());
  EXPECT_TRUE(qmtest::files_under(dir / "state/uploads").empty());
}

// The source named relatively, interrupted, then deleted: the abort still finds the journal
// the run made (through the source's folder), aborts the server's upload and removes it. A
// second abort finds nothing, says where it looked, and its report tells it from an abort.
TEST_F(InteropCliUpload, AbortWithRelativeSourceAfterTheFileIsGone) {
  source("relative.bin", 80 * MiB, 8);
  const Args here = {"/usr/bin/env", "-C", dir.path()};
  Args args = cat(job("relative.bin"), {"--part-size", "5242880", "--format", "ndjson"});
  qmtest::RunResult r = interrupted(args, dir / "state", dir / "run.log", here);
  ASSERT_EQ(r.status, 130) << r.out;
  ASSERT_EQ(s3test::uploads_of(moto, moto.endpoint(), "relative.bin").size(), 1u);
  ASSERT_EQ(qmtest::files_under(dir / "state/uploads").size(), 1u);
  ASSERT_EQ(unlink((dir / "relative.bin").c_str()), 0);

  args[1] = "abort";
  args.back() = "json";
  const std::map<std::string, std::string> env = {{"QUAYMARTEN_STATE_DIR", dir / "state"}};
  r = qmtest::run(cat(cat(here, {kBin}), args), {}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(field(r.out, "status"), "\"ok\"");
  EXPECT_EQ(field(r.out, "aborted"), "true");
  EXPECT_EQ(field(r.out, "journal_kept"), "false");
  EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), "relative.bin").empty());
  EXPECT_TRUE(qmtest::files_under(dir / "state/uploads").empty());

  char journal[4096];
  ASSERT_TRUE(qm_s3_journal_path((dir / "state").c_str(), moto.endpoint().c_str(), "bucket",
                                 "relative.bin", (dir / "relative.bin").c_str(), journal,
                                 sizeof journal));
  r = qmtest::run(cat(cat(here, {kBin}), args), {}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(field(r.out, "status"), "\"ok\"");
  EXPECT_EQ(field(r.out, "aborted"), "false") << r.out;
  EXPECT_EQ(r.err, "quaymarten: upload.abort: no journal found, nothing was aborted: " +
                       std::string(journal) + "\n");
}

// The source named through a symbolic link, interrupted, then the link's target deleted: the
// abort with the same arguments still finds the journal the run made (named after the target),
// aborts that upload and removes the journal. Another file's paused upload of the same key is
// not touched.
TEST_F(InteropCliUpload, AbortThroughALinkWhoseTargetIsGone) {
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0700), 0);
  source("real/target.bin", 80 * MiB, 11);
  source("other/linked.bin", 80 * MiB, 12);
  ASSERT_EQ(symlink("real/target.bin", (dir / "linked.bin").c_str()), 0);
  const Args tail = {"--part-size", "5242880", "--format", "ndjson"};
  const Args linked = cat(job(dir / "linked.bin"), tail);
  const Args other = cat(job(dir / "other/linked.bin"), tail);
  ASSERT_EQ(interrupted(linked, dir / "state", dir / "linked.log").status, 130);
  ASSERT_EQ(interrupted(other, dir / "state", dir / "other.log").status, 130);
  const auto both = s3test::uploads_of(moto, moto.endpoint(), "linked.bin");
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(qmtest::files_under(dir / "state/uploads").size(), 2u);
  char theirs[4096];
  ASSERT_TRUE(qm_s3_journal_path((dir / "state").c_str(), moto.endpoint().c_str(), "bucket",
                                 "linked.bin", (dir / "other/linked.bin").c_str(), theirs,
                                 sizeof theirs));
  ASSERT_EQ(unlink((dir / "real/target.bin").c_str()), 0);

  Args abort = linked;
  abort[1] = "abort";
  abort.back() = "json";
  const qmtest::RunResult r = tool(abort);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(field(r.out, "status"), "\"ok\"");
  EXPECT_EQ(field(r.out, "journal_kept"), "false");
  const auto left = s3test::uploads_of(moto, moto.endpoint(), "linked.bin");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(std::find(both.begin(), both.end(), left[0]), both.end());
  const std::string their_name = std::string(theirs).substr(std::string(theirs).rfind('/') + 1);
  EXPECT_EQ(qmtest::files_under(dir / "state/uploads"), std::vector<std::string>{their_name});
  // The other upload is still its own to resume.
  const qmtest::RunResult resumed =
      tool(cat(job(dir / "other/linked.bin"), {"--part-size", "5242880"}));
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find(" resumed=yes "), std::string::npos) << resumed.out;
  EXPECT_EQ(fetched_sha("linked.bin"), qmtest::sha256sum(dir / "other/linked.bin"));
}

// An upload still running from the folder an earlier version kept (here named by
// QUAYMARTEN_STATE_DIR) holds its journal there: a program that starts meanwhile carries that
// folder over but leaves the journal to its upload, which keeps it where it looks for it. Once
// the upload has paused, the next start carries the journal, and the same command resumes from
// the new state folder.
TEST_F(InteropCliUpload, JournalOfARunningUploadIsCarriedOverOnceItStops) {
  const std::string home = dir / "home";
  const std::string old = home + "/Library/Application Support/Quaymarten";
  const std::string src = source("carried.bin", 80 * MiB, 13);
  const Args args = cat(job(src), {"--part-size", "5242880", "--format", "ndjson"});
  const std::string log = dir / "earlier.log";
  qmtest::Process earlier(cat({kBin}, args), {{"QUAYMARTEN_STATE_DIR", old}}, log);
  ASSERT_TRUE(past_first_part(earlier, log)) << qmtest::read_file(log);
  ASSERT_EQ(kill(earlier.pid(), SIGSTOP), 0);  // held mid-upload, its journal locked
  const auto journals = qmtest::files_under(old + "/uploads");
  ASSERT_EQ(journals.size(), 1u);

  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"QUAYMARTEN_STATE_DIR", ""},
                                                  {"XDG_STATE_HOME", ""},
                                                  {"XDG_CONFIG_HOME", ""}};
  const std::string state = home + "/.local/state/quaymarten";
  qmtest::RunResult r = qmtest::run({kBin, "version"}, {}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "quaymarten: " + old + "/uploads/" + journals[0] +
                       ": in use by a running upload; left in place for a later start\n");
  EXPECT_TRUE(qmtest::files_under(state).empty());

  kill(earlier.pid(), SIGINT);
  kill(earlier.pid(), SIGCONT);
  ASSERT_EQ(earlier.wait(std::chrono::seconds(60)), 130) << qmtest::read_file(log);
  const std::string paused = qmtest::read_file(log);
  EXPECT_NE(paused.find("\"status\":\"paused\","), std::string::npos) << paused;
  EXPECT_NE(paused.find("\"journal_kept\":true"), std::string::npos) << paused;

  r = qmtest::run(cat({kBin}, args), {}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string result = lines_of(r.out).back();
  EXPECT_EQ(field(result, "resumed"), "true") << result;
  EXPECT_NE(field(result, "parts_reused"), "0") << result;
  EXPECT_EQ(field(result, "journal_kept"), "false");
  EXPECT_TRUE(qmtest::files_under(state).empty());
  EXPECT_FALSE(std::filesystem::exists(home + "/Library"));
  EXPECT_EQ(fetched_sha("carried.bin"), qmtest::sha256sum(src));
  EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), "carried.bin").empty());
}

// Root run with a user's XDG_STATE_HOME and XDG_CONFIG_HOME of the form A/sub/.., where sub is
// A's link to a folder of root's (a stand-in for /etc/xdg): ".." is judged by where the link
// led, so root says it passes them over and keeps its journal folder in its own state folder;
// nothing is made where the link leads.
TEST_F(InteropCliUpload, RootPassesOverAUsersStateFolderThatDotDotLeadsOutOf) {
  QM_REQUIRE(qmtest::is_root(), "root (links of another user)");
  qmtest::OwnerSteps steps(dir / "steps");
  const std::string home = dir / "roothome", dotdot = steps.user() + "/sub/..";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const std::string src = source("root.bin", 1 * MiB, 21);
  const qmtest::RunResult r = qmtest::run(cat({kBin}, job(src)), {},
                                          {{"HOME", home},
                                           {"QUAYMARTEN_STATE_DIR", ""},
                                           {"XDG_STATE_HOME", dotdot},
                                           {"XDG_CONFIG_HOME", dotdot}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* var : {"XDG_STATE_HOME", "XDG_CONFIG_HOME"})
    EXPECT_NE(r.err.find(qmtest::cat("quaymarten: ", var, "=", dotdot, " is not used by root (",
                                     steps.user(), "/sub: a symbolic link of user nobody that "
                                                   "leads to a folder of user root")),
              std::string::npos)
        << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.local/state/quaymarten/uploads"));
  EXPECT_TRUE(steps.untouched());
  EXPECT_EQ(fetched_sha("root.bin"), qmtest::sha256sum(src));
}

// A --journal naming a file that is no journal of ours: refused with its own line, nothing sent,
// and the file left byte for byte (a private file of random bytes; a short note whose only line
// has no newline, which a torn-tail repair would have emptied).
TEST_F(InteropCliUpload, JournalOptionNamingAnotherFile) {
  const std::string src = source("mistaken.bin", 1 * MiB, 9);
  const std::string noise = qmtest::random_bytes(1000000, 10);
  const std::string note = "remember the milk";
  for (const std::string& content : {noise, note}) {
    for (const char* sub : {"run", "abort"}) {
      const std::string path = dir / "not-a-journal";
      qmtest::write_file(path, content, 0600);
      Args args = cat(job(src), {"--journal", path});
      args[1] = sub;
      const qmtest::RunResult r = tool(args);
      const std::string what = std::string(sub) + ", " + std::to_string(content.size()) + " bytes";
      EXPECT_EQ(r.status, 5) << what << "\n" << r.out << r.err;
      EXPECT_EQ(r.out.rfind("upload." + std::string(sub) + " status=restart_required exit_code=5 ", 0),
                0u) << what << "\n" << r.out;
      EXPECT_NE(r.out.find(" journal_kept=yes"), std::string::npos) << what;
      EXPECT_EQ(r.err, "quaymarten: upload." + std::string(sub) +
                           ": restart_required\nquaymarten: upload." + sub +
                           ": not an upload journal, or a damaged one (left unchanged): " + path +
                           "\n")
          << what;
      EXPECT_TRUE(qmtest::read_file(path) == content) << what << ": the file was changed";
    }
  }
  EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), "mistaken.bin").empty());
}

// Through the relay: a key that is not UTF-8 and an ETag holding ESC, BEL, quotes and a stray
// byte must leave a JSON line that parses and a text line without raw control bytes.
// moto over plain HTTP with a relay in front, a folder with a credentials file for it, and the
// `upload run` of a file of that folder through the relay.
struct RelayedMoto {
  qmtest::Moto moto;
  qmtest::S3Relay relay;
  qmtest::TempDir dir;
  bool start(bool auth) {
    qmtest::MotoConfig cfg;
    cfg.https = false;
    cfg.auth = auth;
    if (!moto.start(cfg)) return false;
    qmtest::write_file(dir / "creds",
                       "access_key=" + moto.access_key() + "\nsecret_key=" + moto.secret_key() +
                           "\n",
                       0600);
    return true;
  }
  Args run_args(const std::string& file) const {
    return {kBin, "upload", "run", "--source", dir / file, "--endpoint", relay.endpoint(),
            "--region", moto.region(), "--bucket", "bucket", "--credentials-file", dir / "creds"};
  }
  std::map<std::string, std::string> env() const { return {{"QUAYMARTEN_STATE_DIR", dir / "state"}}; }
};

TEST(InteropCliUploadRelay, UncleanKeyAndEtag) {
  QM_REQUIRE(!qmtest::which("aws").empty() && !qmtest::which("python3").empty(),
             "awscli and python3");
  RelayedMoto m;
  // moto cannot check the signature of a key that is not ASCII
  QM_REQUIRE(m.start(false), m.moto.why());
  qmtest::S3Relay& relay = m.relay;
  ASSERT_TRUE(relay.start(m.moto.port()));
  qmtest::write_file(m.dir / "src.bin", qmtest::random_bytes(1 * MiB, 7), 0600);
  const std::string key = "caf\xE9 \xC3\xA9t\xC3.bin";  // Latin-1 é, UTF-8 é, a cut sequence
  const std::string etag = "\"\x1B]0;owned\x07\xFF\x1B[2J\"";
  const Args args = cat(m.run_args("src.bin"), {"--key", key});
  const std::map<std::string, std::string> env = m.env();

  relay.rewrite_completion_etag(etag);
  qmtest::RunResult r = qmtest::run(cat(args, {"--format", "json"}), {}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const qmtest::RunResult parsed = qmtest::run(
      {qmtest::which("python3"), "-c",
       "import json,sys\nd=json.loads(sys.stdin.buffer.read())\nprint(ascii(d['key']))\n"
       "print(ascii(d['etag']))"},
      r.out);
  ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
  EXPECT_EQ(parsed.out, "'caf\\ufffd \\xe9t\\ufffd.bin'\n'\"\\x1b]0;owned\\x07\\ufffd\\x1b[2J\"'\n");

  relay.rewrite_completion_etag(etag);
  r = qmtest::run(args, {}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (size_t i = 0; i + 1 < r.out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(r.out[i]);
    EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "raw byte " << int(c) << " at " << i;
  }
  EXPECT_NE(r.out.find(" key=caf\\ufffd \xC3\xA9t\\ufffd.bin "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" etag=\"\\u001b]0;owned\\u0007\\ufffd\\u001b[2J\"\n"), std::string::npos)
      << r.out;
}

// An identical object stands at the key (an earlier run) and the next run's completion never
// reaches the server, nor can its upload be aborted: the run must not end "ok" with the journal
// gone and its parts left on the server. It keeps the journal and says so, and `upload abort`
// then removes the upload.
TEST(InteropCliUploadRelay, UploadLeftOnTheServerKeepsItsJournal) {
  QM_REQUIRE(!qmtest::which("aws").empty(), "awscli");
  RelayedMoto m;
  QM_REQUIRE(m.start(true), m.moto.why());
  const qmtest::Moto& moto = m.moto;
  qmtest::S3Relay& relay = m.relay;
  ASSERT_TRUE(relay.start(moto.port()));
  qmtest::write_file(m.dir / "twin.bin", qmtest::random_bytes(6 * MiB, 9), 0600);
  const Args args = cat(m.run_args("twin.bin"), {"--format", "json"});
  const std::map<std::string, std::string> env = m.env();
  qmtest::RunResult r = qmtest::run(args, {}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string etag = field(r.out, "etag");

  relay.cue("POST", "uploadId=", qmtest::S3Relay::Act::internal_error, 3, false);
  relay.cue("DELETE", "uploadId=", qmtest::S3Relay::Act::internal_error, 3, false);
  r = qmtest::run(args, {}, env);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(field(r.out, "status"), "\"retry_exhausted\"") << r.out;
  EXPECT_EQ(field(r.out, "journal_kept"), "true") << r.out;
  EXPECT_EQ(field(r.out, "etag"), etag) << r.out;
  EXPECT_NE(r.err.find("quaymarten: upload.run: the object is in place, but this run's upload "
                       "and its parts are still on the server; journal kept"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(s3test::uploads_of(moto, moto.endpoint(), "twin.bin").size(), 1u);

  Args abort = args;
  abort[2] = "abort";
  r = qmtest::run(abort, {}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(field(r.out, "aborted"), "true") << r.out;
  EXPECT_EQ(field(r.out, "journal_kept"), "false") << r.out;
  EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), "twin.bin").empty());
  EXPECT_TRUE(qmtest::files_under(m.dir / "state/uploads").empty());
}

}  // namespace
