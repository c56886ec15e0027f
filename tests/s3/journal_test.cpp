// The upload journal: its path, its lines as read back, publication, torn tails and limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/owner_steps.h"
#include "common/support.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace {

using namespace qm::s3;

// Root's uploads folder is made only where the path rules lead: never through a user's link
// (or root's own link in a user's folder, or ".." after a user's link) into another owner's
// folder.
TEST(S3JournalPath, UploadsFolderIsMadeOnlyWhereThePathRulesLead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  qmtest::TempDir d;
  qmtest::OwnerSteps steps(d.path());
  char out[4096];
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(qm_s3_journal_path(c.folder.c_str(), "https://h", "b", "k", "/src", out, sizeof out));
  }
  EXPECT_TRUE(steps.untouched());
}

TEST(S3JournalPath, NameAndBase) {
  qmtest::TempDir d;
  qmtest::write_file(d / "src", "x", 0600);
  ASSERT_EQ(symlink((d / "src").c_str(), (d / "link").c_str()), 0);
  char a[4096], b[4096], c2[4096];
  ASSERT_TRUE(qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", (d / "src").c_str(), a, sizeof a));
  ASSERT_TRUE(qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", (d / "link").c_str(), b, sizeof b));
  EXPECT_STREQ(a, b);  // the same file through a link meets the same journal
  ASSERT_TRUE(qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k2", (d / "src").c_str(), c2, sizeof c2));
  EXPECT_STRNE(a, c2);
  std::string s = a;
  EXPECT_EQ(s.substr(0, d.path().size() + 9), d.path() + "/uploads/");
  EXPECT_EQ(s.size(), d.path().size() + 9 + 24 + 8);
  struct stat st;
  ASSERT_EQ(stat((d / "uploads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The base may have 2,990 characters, not 2,991.
  std::string base = d.path();
  while (base.size() < 2990) base += qmtest::cat("/", std::string(99, 'b'));
  base.resize(2990);
  if (base.back() == '/') base.back() = 'b';
  std::vector<char> out(8192);
  EXPECT_TRUE(qm_s3_journal_path(base.c_str(), "https://h", "bucket", "k", "/nonexistent", out.data(), out.size()));
  EXPECT_FALSE(qm_s3_journal_path((base + "c").c_str(), "https://h", "bucket", "k", "/nonexistent", out.data(), out.size()));
  EXPECT_FALSE(qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", (d / "src").c_str(), out.data(), 20));
  // A source that is gone meets the journal it had, named relatively or absolutely: its folder
  // still resolves (through a link here, as realpath resolved it while the file was there).
  ASSERT_EQ(mkdir((d / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((d / "real").c_str(), (d / "via").c_str()), 0);
  qmtest::write_file(d / "real/gone.bin", "x", 0600);
  char there[4096], gone[4096];
  ASSERT_TRUE(qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", (d / "via/gone.bin").c_str(), there, sizeof there));
  ASSERT_EQ(unlink((d / "real/gone.bin").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((d / "via").c_str()), 0);
  const bool relative = qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", "gone.bin", gone, sizeof gone);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(relative);
  EXPECT_STREQ(gone, there);
  ASSERT_TRUE(qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", (d / "via/./gone.bin").c_str(), gone, sizeof gone));
  EXPECT_STREQ(gone, there);
  // A source named through symbolic links whose target (and its folder) is gone meets the
  // journal named after the target, as realpath resolved it while it was there: the links'
  // texts are followed, relative ones from the link's folder. A link pointed elsewhere meets
  // another journal, and a loop of links ends.
  ASSERT_EQ(mkdir((d / "kept").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d / "kept/real2").c_str(), 0700), 0);
  qmtest::write_file(d / "kept/real2/target.bin", "x", 0600);
  ASSERT_EQ(symlink("kept/real2/target.bin", (d / "rel").c_str()), 0);
  ASSERT_EQ(symlink((d / "kept/real2/target.bin").c_str(), (d / "abs").c_str()), 0);
  ASSERT_EQ(symlink("rel", (d / "chain").c_str()), 0);
  ASSERT_EQ(symlink("../via/../kept/real2", (d / "kept/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (d / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (d / "loop2").c_str()), 0);
  auto name = [&](const std::string& source) {
    char out[4096];
    return qm_s3_journal_path(d.path().c_str(), "https://h", "bucket", "k", source.c_str(), out,
                              sizeof out)
               ? std::string(out)
               : std::string("failed");
  };
  const std::string target = name(d / "kept/real2/target.bin");
  const char* links[] = {"rel", "abs", "chain", "kept/dirlink/target.bin"};
  for (const char* l : links) EXPECT_EQ(name(d / l), target) << l << ", target there";
  ASSERT_EQ(unlink((d / "kept/real2/target.bin").c_str()), 0);
  ASSERT_EQ(rmdir((d / "kept/real2").c_str()), 0);
  for (const char* l : links) EXPECT_EQ(name(d / l), target) << l << ", target gone";
  ASSERT_EQ(unlink((d / "rel").c_str()), 0);
  ASSERT_EQ(symlink("kept/real2/another.bin", (d / "rel").c_str()), 0);
  EXPECT_NE(name(d / "rel"), target);
  EXPECT_NE(name(d / "loop1"), "failed");
  // Without a base: the state folder.
  setenv("QUAYMARTEN_STATE_DIR", (d / "state").c_str(), 1);
  ASSERT_TRUE(qm_s3_journal_path(nullptr, "https://h", "bucket", "k", (d / "src").c_str(), a, sizeof a));
  EXPECT_EQ(std::string(a).rfind(d / "state/uploads/", 0), 0u);
  unsetenv("QUAYMARTEN_STATE_DIR");
}

class S3Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::write_file(dir / "src", std::string(12 << 20, 's'), 0600);
    ASSERT_EQ(stat((dir / "src").c_str(), &c.source_stat), 0);
    strcpy(creds.access_key, "AK");
    strcpy(creds.secret_key, "SK");
    job.endpoint = "https://s3.example.com";
    job.region = "r";
    job.bucket = "bucket";
    job.key = key.c_str();
    job.creds = &creds;
    journal = dir / "j.journal";
    job.journal_path = journal.c_str();
    job.part_size = 5 << 20;
    c.job = &job;
    c.result = &result;
    c.total = 12 << 20;
    c.part_count = 3;
    c.parts = static_cast<part*>(calloc(3, sizeof(part)));
    c.parts[0].size = c.parts[1].size = 5 << 20;
    c.parts[2].size = 2 << 20;
  }
  void TearDown() override {
    free(c.parts);
    if (c.journal_fd >= 0) close(c.journal_fd);
    if (c.journal_dir >= 0) close(c.journal_dir);
  }
  std::string first(int64_t intent = 1797412500) {
    const struct stat& s = c.source_stat;
    return "QMS3MI1 https%3A%2F%2Fs3.example.com bucket a%20b%2Fc 5242880 12582912 " +
           std::to_string(uint64_t(s.st_dev)) + " " + std::to_string(uint64_t(s.st_ino)) + " " +
           std::to_string(s.st_mtim.tv_sec) + " " + std::to_string(s.st_mtim.tv_nsec) + " " +
           std::to_string(intent) + "\n";
  }
  qm_s3_status parse(const std::string& text, bool abort_mode = false) {
    for (uint64_t i = 0; i < 3; i++) c.parts[i].done = 0;
    c.excluded.clear();
    c.initiations.clear();
    c.upload_id[0] = 0;
    result.bytes_sent = 0;
    return parse_journal(&c, text.data(), text.size(), abort_mode);
  }
  qmtest::TempDir dir;
  std::string key = "a b/c", journal;
  qm_s3_creds creds{};
  qm_s3_job job{};
  qm_s3_result result{};
  ctx c;
};

TEST_F(S3Journal, LinesAsRead) {
  std::string sha(64, 'a');
  std::string p1 = "P 1 5242880 " + sha + " %22abc%22\n";
  struct Case {
    const char* name;
    std::string text;
    qm_s3_status expect;
  } cases[] = {
      {"first line only", first(), QM_S3_OK},
      {"full", first() + "X x1\nI 1797412501\nU u%2F1\nB 100\nB 50\n\n" + p1, QM_S3_OK},
      {"intent 0", first(0), QM_S3_RESTART_REQUIRED},
      {"twelfth field", first().substr(0, first().size() - 1) + " 7\n", QM_S3_RESTART_REQUIRED},
      {"other key", "QMS3MI1 https%3A%2F%2Fs3.example.com bucket other 5242880 1 1 1 1 1 1\n",
       QM_S3_INVALID},
      {"other part size", "QMS3MI1 https%3A%2F%2Fs3.example.com bucket a%20b%2Fc 6291456 1 1 1 1 1 1\n",
       QM_S3_INVALID},
      {"other source", "QMS3MI1 https%3A%2F%2Fs3.example.com bucket a%20b%2Fc 5242880 1 1 1 1 1 1\n",
       QM_S3_SOURCE_CHANGED},
      {"P before U", first() + p1, QM_S3_RESTART_REQUIRED},
      {"P beyond count", first() + "U u\nP 4 5242880 " + sha + " e\n", QM_S3_RESTART_REQUIRED},
      {"P digest 63", first() + "U u\nP 1 5242880 " + sha.substr(1) + " e\n", QM_S3_RESTART_REQUIRED},
      {"P size differs", first() + "U u\nP 3 5242880 " + sha + " e\n", QM_S3_RESTART_REQUIRED},
      {"P digest upper", first() + "U u\nP 1 5242880 " + std::string(64, 'A') + " e\n", QM_S3_RESTART_REQUIRED},
      {"X after U", first() + "U u\nX x\n", QM_S3_RESTART_REQUIRED},
      {"I after U", first() + "U u\nI 5\n", QM_S3_RESTART_REQUIRED},
      {"second U", first() + "U u\nU v\n", QM_S3_RESTART_REQUIRED},
      {"U two tokens", first() + "U u v\n", QM_S3_RESTART_REQUIRED},
      {"U of %00", first() + "U %00\n", QM_S3_RESTART_REQUIRED},
      {"B junk", first() + "B 1x\n", QM_S3_RESTART_REQUIRED},
      {"unknown line", first() + "Z 1\n", QM_S3_RESTART_REQUIRED},
      {"bad escape", first() + "X a%zz\n", QM_S3_RESTART_REQUIRED},
  };
  for (auto& k : cases) EXPECT_EQ(parse(k.text), k.expect) << k.name;
  ASSERT_EQ(parse(cases[1].text), QM_S3_OK);
  EXPECT_STREQ(c.upload_id, "u/1");
  EXPECT_EQ(c.excluded, (std::vector<std::string>{"x1"}));
  EXPECT_EQ(c.initiations, (std::vector<int64_t>{1797412501}));
  EXPECT_EQ(result.bytes_sent, 100u);  // the largest B wins
  EXPECT_TRUE(c.parts[0].done);
  EXPECT_STREQ(c.parts[0].etag, "\"abc\"");
  EXPECT_EQ(c.intent_time, 1797412500);
  // An abort reads only the ids and does not compare the source.
  EXPECT_EQ(parse("QMS3MI1 https%3A%2F%2Fs3.example.com bucket a%20b%2Fc 6291456 1 1 1 1 1 1\nU u\nB x\n", true),
            QM_S3_OK);
  // The legacy form carries the id in its first line and no X, I or U lines.
  std::string legacy = "QMS3MP1 https%3A%2F%2Fs3.example.com bucket a%20b%2Fc legacy%2Did 5242880 12582912 " +
                       first().substr(first().find("12582912 ") + 9);
  legacy = legacy.substr(0, legacy.rfind(' ')) + "\n";
  ASSERT_EQ(parse(legacy + p1), QM_S3_OK);
  EXPECT_STREQ(c.upload_id, "legacy-id");
  EXPECT_FALSE(c.intent_journal);
  EXPECT_EQ(parse(legacy + "U u\n"), QM_S3_RESTART_REQUIRED);
  EXPECT_EQ(parse(legacy + "X u\n"), QM_S3_RESTART_REQUIRED);
}

// The journal's folder is walked to once: published, then the folder swapped for a link to
// another, the journal is still removed from the folder that was walked to, and nothing is
// made or removed where the link leads.
TEST_F(S3Journal, TheFolderWalkedToOnceIsTheOneUsed) {
  ASSERT_EQ(mkdir((dir / "up").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0700), 0);
  journal = dir / "up/j.journal";
  job.journal_path = journal.c_str();
  c.intent_time = 1797412500;
  ASSERT_EQ(publish_intent(&c), QM_S3_OK);
  ASSERT_EQ(rename((dir / "up").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "up").c_str()), 0);
  qmtest::write_file(dir / "other/j.journal", "someone else's", 0600);
  remove_journal(&c);
  EXPECT_EQ(qmtest::dir_entries(dir / "moved"), std::set<std::string>{});
  EXPECT_EQ(qmtest::read_file(dir / "other/j.journal"), "someone else's");
}

TEST_F(S3Journal, PublishTornTailAndLimits) {
  c.intent_time = 1797412500;
  c.excluded = {"pre existing"};
  ASSERT_EQ(publish_intent(&c), QM_S3_OK);
  struct stat st;
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = qmtest::read_file(journal);
  EXPECT_EQ(text, first() + "X pre%20existing\n");
  EXPECT_TRUE(qmtest::dir_entries(dir.path()).count("j.journal.tmp." + std::to_string(getpid())) == 0);
  // Published a second time (another process first): busy.
  int held = c.journal_fd;
  c.journal_fd = -1;
  EXPECT_EQ(publish_intent(&c), QM_S3_BUSY);
  close(held);

  // A torn last line: an upload cuts it off the file, an abort leaves the file alone.
  qmtest::write_file(journal, first() + "U u\nB 10\nP 1 52", 0600);
  chmod(journal.c_str(), 0600);
  size_t size = qmtest::read_file(journal).size();
  c.journal_fd = open_journal_existing(journal.c_str());
  ASSERT_GE(c.journal_fd, 0);
  c.excluded.clear();
  ASSERT_EQ(load_journal(&c, true), QM_S3_OK);
  EXPECT_EQ(qmtest::read_file(journal).size(), size);
  c.upload_id[0] = 0;
  ASSERT_EQ(load_journal(&c, false), QM_S3_OK);
  EXPECT_EQ(qmtest::read_file(journal), first() + "U u\nB 10\n");
  close(c.journal_fd);
  c.journal_fd = -1;

  // Not private, or a link: refused.
  chmod(journal.c_str(), 0640);
  EXPECT_EQ(open_journal_existing(journal.c_str()), -2);
  chmod(journal.c_str(), 0600);
  ASSERT_EQ(symlink(journal.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(open_journal_existing((dir / "link").c_str()), -2);
  EXPECT_EQ(open_journal_existing((dir / "none").c_str()), -1);

  // 64 MiB loads; one byte more does not.
  std::string big = first();
  big.resize((64 << 20) - 1, '\n');
  big += "\n";
  qmtest::write_file(journal, big, 0600);
  c.journal_fd = open_journal_existing(journal.c_str());
  c.upload_id[0] = 0;
  EXPECT_EQ(load_journal(&c, true), QM_S3_OK);
  close(c.journal_fd);
  qmtest::write_file(journal, big + "\n", 0600);
  c.journal_fd = open_journal_existing(journal.c_str());
  EXPECT_EQ(load_journal(&c, true), QM_S3_RESTART_REQUIRED);

  // Removal unlinks only the file the descriptor names.
  remove_journal(&c);
  EXPECT_EQ(c.journal_fd, -1);
  EXPECT_NE(stat(journal.c_str(), &st), 0);
}

// A file that does not load as this job's journal is refused before anything is written to
// it: a torn tail is cut only from a journal that read whole.
TEST_F(S3Journal, RefusedFileIsLeftByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    qm_s3_status expect;
  } const cases[] = {
      {"random bytes", qmtest::random_bytes(1000000, 41), QM_S3_RESTART_REQUIRED},
      {"note without a newline", "remember the milk", QM_S3_RESTART_REQUIRED},
      {"lines of text", "line one\nline two\nhalf a line", QM_S3_RESTART_REQUIRED},
      {"our first line, torn", first().substr(0, 40), QM_S3_RESTART_REQUIRED},
      {"magic, then nonsense", "QMS3MI1 x y\nP 1", QM_S3_RESTART_REQUIRED},
      {"a malformed line, torn tail", first() + "U u\nZ 1\nB 1", QM_S3_RESTART_REQUIRED},
      {"another key's journal, torn tail",
       "QMS3MI1 https%3A%2F%2Fs3.example.com bucket other 5242880 1 1 1 1 1 1\nB 1",
       QM_S3_INVALID},
      {"changed source, torn tail", first().substr(0, first().find(" 12582912 ")) +
                                        " 1 1 1 1 1 1\nU u\nB 1", QM_S3_SOURCE_CHANGED},
  };
  for (const Case& k : cases) {
    qmtest::write_file(journal, k.text, 0600);
    c.journal_fd = open_journal_existing(journal.c_str());
    ASSERT_GE(c.journal_fd, 0) << k.name;
    c.upload_id[0] = 0;
    c.excluded.clear();
    c.initiations.clear();
    EXPECT_EQ(load_journal(&c, false), k.expect) << k.name;
    close(c.journal_fd);
    c.journal_fd = -1;
    EXPECT_TRUE(qmtest::read_file(journal) == k.text) << k.name << ": the file was changed";
  }
}

TEST(S3Pct, RoundTrip) {
  char out[64], back[64];
  ASSERT_TRUE(pct("a b/\"%~", 7, out, sizeof out));
  EXPECT_STREQ(out, "a%20b%2F%22%25~");
  ASSERT_TRUE(unpct(out, back, sizeof back));
  EXPECT_STREQ(back, "a b/\"%~");
  ASSERT_TRUE(unpct("%2f%2F", back, sizeof back));
  EXPECT_STREQ(back, "//");
  EXPECT_FALSE(unpct("%00", back, sizeof back));
  EXPECT_FALSE(unpct("%4", back, sizeof back));
  EXPECT_FALSE(pct("abc", 3, out, 3));
  char line[16];
  ASSERT_TRUE(id_line('U', "a/b", line, sizeof line));
  EXPECT_STREQ(line, "U a%2Fb\n");
}

}  // namespace
