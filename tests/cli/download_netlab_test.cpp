// The download commands end to end: quaymarten inside the lab's client namespace fetching from
// nginx over HTTPS (the lab's own CA) across shaped links; files checked with sha256sum, exit
// codes for refusals, a link that goes down, a signal and a deadline.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/held_relay.h"
#include "common/netlab.h"
#include "common/support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
constexpr uint64_t MiB = 1048576;

// The value of a top-level key of a one-line JSON report ("" when absent); quotes kept.
std::string field(const std::string& json, const std::string& key, size_t from = 0) {
  const std::string k = "\"" + key + "\":";
  const size_t p = json.find(k, from);
  if (p == std::string::npos) return "";
  size_t e = p + k.size();
  while (e < json.size() && json[e] != ',' && json[e] != '}' && json[e] != ']') ++e;
  return json.substr(p + k.size(), e - p - k.size());
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// quaymarten started inside the client namespace with standard input from `stdin_fd` (taken
// over; -1: a pipe the test keeps open and may write to), reports to files.
class Cli {
 public:
  Cli(const qmtest::Netlab& lab, const qmtest::TempDir& dir, std::vector<std::string> args,
      int stdin_fd = -1)
      : out_(dir / ("out" + std::to_string(++count_))), err_(out_ + ".err") {
    args.insert(args.begin(), {"ip", "netns", "exec", lab.client_ns(), kBin});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2] = {-1, -1};
    if (stdin_fd < 0) {
      if (pipe2(p, O_CLOEXEC) != 0) return;
      stdin_fd = p[0];
      input_ = p[1];
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(stdin_fd);
  }
  ~Cli() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& text) {
    (void)!write(input_, text.data(), text.size());
  }
  void end_input() {
    close(input_);
    input_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  // Waits until the program has its handler for `sig` in place (ip netns exec runs it in this
  // process); a signal sent before that would end it as the default action does.
  bool catching(int sig) { return qmtest::wait_catching(pid_, "quaymarten", sig); }
  // Exit status, or -1 when still running after `limit`.
  int wait(std::chrono::seconds limit = 240s) {
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - t0 > limit) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return qmtest::read_file(out_); }
  std::string err() const { return qmtest::read_file(err_); }

 private:
  static inline int count_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class NetnsDownloadCli : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
    lab_ = std::make_unique<qmtest::Netlab>(std::vector<std::string>{"40mbit", "20mbit", "10mbit"});
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }

  const qmtest::Netlab& lab() const { return *lab_; }
  std::string dev(size_t k) const { return lab_->links()[k].dev; }

  std::vector<std::string> run_args(const std::string& dest, size_t link, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"download", "run", "--url-stdin", "--destination", dest,
                                  "--interface", dev(link), "--max-object-bytes", "1073741824",
                                  "--body-budget-bytes", "2147483648", "--path-body-budget-bytes",
                                  "2147483648", "--ca-file", lab_->ca_file(), "--timeout", "240000"};
    if (std::find(extra.begin(), extra.end(), "--integrity") == extra.end())
      a.insert(a.end(), {"--integrity", "computed"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::vector<std::string> v2_args(const std::string& word, std::vector<std::string> input,
                                   size_t links = 3, std::vector<std::string> extra = {}) const {
    std::vector<size_t> which;
    for (size_t k = 0; k < links; ++k) which.push_back(k);
    return v2_args_over(word, std::move(input), which, std::move(extra));
  }
  // The same over the links of these numbers.
  std::vector<std::string> v2_args_over(const std::string& word, std::vector<std::string> input,
                                        const std::vector<size_t>& links,
                                        std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"download", word};
    a.insert(a.end(), input.begin(), input.end());
    for (size_t k : links) a.insert(a.end(), {"--path", dev(k) + ":local:2147483648"});
    a.insert(a.end(), {"--max-object-bytes", "1073741824", "--body-budget-bytes", "4294967296",
                       "--ca-file", lab_->ca_file(), "--timeout", "240000"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Runs the command with `input` on a pipe to its end.
  Cli finished(std::vector<std::string> args, const std::string& input, int* status) {
    Cli c(lab(), tmp_, std::move(args));
    c.send(input);
    c.end_input();
    *status = c.wait();
    return c;
  }

  qmtest::TempDir tmp_;
  std::unique_ptr<qmtest::Netlab> lab_;
};

TEST_F(NetnsDownloadCli, RunOverOneInterface) {
  const std::string sum = lab().make_file("one.bin", 6 * MiB + 123, 7);
  const std::string url = lab().url("one.bin") + "\n";
  const std::string dest = tmp_ / "one.bin";
  int status = -1;
  Cli ok = finished(run_args(dest, 1, {"--format", "json"}), url, &status);
  ASSERT_EQ(status, 0) << ok.err();
  EXPECT_EQ(ok.err(), "");
  EXPECT_EQ(qmtest::sha256sum(dest), sum);
  const std::string report = ok.out();
  EXPECT_EQ(field(report, "state"), "\"succeeded\"") << report;
  EXPECT_EQ(field(report, "computed_sha256"), "\"" + sum + "\"");
  EXPECT_EQ(field(report, "committed_bytes"),
            qmtest::cat("\"", std::to_string(6 * MiB + 123), "\""));
  EXPECT_EQ(field(report, "published"), "true");
  EXPECT_EQ(report.find(url.substr(0, url.size() - 1)), std::string::npos);  // no URL echoed

  // Reference digest: the right one publishes, a wrong one fails and leaves nothing behind.
  const std::string dest2 = tmp_ / "ref.bin";
  Cli ref = finished(run_args(dest2, 0, {"--integrity", "reference-sha256", "--expected-sha256", sum}), url, &status);
  ASSERT_EQ(status, 0) << ref.err();
  EXPECT_EQ(qmtest::sha256sum(dest2), sum);
  EXPECT_NE(ref.out().find("integrity=reference_sha256\n"), std::string::npos) << ref.out();

  std::string wrong = sum;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::string dest3 = tmp_ / "wrong.bin";
  Cli bad = finished(run_args(dest3, 0, {"--integrity", "reference-sha256", "--expected-sha256", wrong}), url, &status);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(bad.err(), "quaymarten: integrity_failure (Integrity check failed)\n");
  EXPECT_NE(bad.out().find("state=failed exit_code=7 engine=integrity"), std::string::npos) << bad.out();
  EXPECT_FALSE(exists(dest3));

  // A file already at the destination is never replaced.
  qmtest::write_file(dest3, "keep me");
  Cli conflict = finished(run_args(dest3, 0, {"--format", "json", "--integrity", "computed"}), url, &status);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(conflict.err(), "{\"schema_version\":1,\"error\":\"job_conflict\",\"exit_code\":5}\n");
  EXPECT_EQ(field(conflict.out(), "engine_status"), "\"exists\"") << conflict.out();
  EXPECT_EQ(qmtest::read_file(dest3), "keep me");
}

TEST_F(NetnsDownloadCli, RunV2OverThreeLinks) {
  const std::string sum = lab().make_file("v2.bin", 12 * MiB + 5, 11);
  const std::string dest = tmp_ / "v2.bin";
  int status = -1;
  Cli c = finished(v2_args("run-v2", {"--url-stdin", "--destination", dest}, 3,
                           {"--max-active-ranges", "3", "--format", "json"}),
                   lab().url("v2.bin") + "\r\n", &status);
  ASSERT_EQ(status, 0) << c.err();
  EXPECT_EQ(c.err(), "");
  EXPECT_EQ(qmtest::sha256sum(dest), sum);
  const std::string r = c.out();
  EXPECT_EQ(field(r, "schema_version"), "2") << r;
  EXPECT_EQ(field(r, "result"), "0");
  EXPECT_EQ(field(r, "committed_bytes"), qmtest::cat("\"", std::to_string(12 * MiB + 5), "\""));
  EXPECT_EQ(field(r, "durable"), "true");
  // Every link carried part of the body.
  size_t at = r.find("\"lanes\":[");
  ASSERT_NE(at, std::string::npos);
  for (int k = 0; k < 3; ++k) {
    at = r.find("{\"index\":", at + 1);
    ASSERT_NE(at, std::string::npos) << r;
    const std::string body = field(r, "body_bytes", at);
    EXPECT_NE(body, "\"0\"") << "lane " << k << ": " << r;
  }
  EXPECT_EQ(r.find("{\"index\":", at + 1), std::string::npos);  // exactly three lanes
}

TEST_F(NetnsDownloadCli, RunAutoOverThreeLinks) {
  const std::string sum = lab().make_file("auto.bin", 16 * MiB, 3);
  const std::string dest = tmp_ / "auto.bin";
  int status = -1;
  Cli c = finished(v2_args("run-auto", {"--url-stdin", "--destination", dest}), lab().url("auto.bin"), &status);
  ASSERT_EQ(status, 0) << c.err() << c.out();
  EXPECT_EQ(c.err(), "");
  EXPECT_EQ(qmtest::sha256sum(dest), sum);
  const std::string r = c.out();
  EXPECT_EQ(r.rfind("download.run-auto schema_version=1 ", 0), 0u) << r;
  EXPECT_NE(r.find(" result=0 state=2 engine_status=0 phase=5 "), std::string::npos) << r;
  EXPECT_NE(r.find(" committed_bytes=" + std::to_string(16 * MiB) + " "), std::string::npos);
  EXPECT_NE(r.find("\nlane=2 index="), std::string::npos);
  EXPECT_NE(r.find("\nfailure_known=0 "), std::string::npos);
}

TEST_F(NetnsDownloadCli, BatchOfEight) {
  std::string list;
  std::vector<std::string> sums;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "item" + std::to_string(i);
    // Sizes differ so that each report shows which item it belongs to.
    sums.push_back(lab().make_file(name, MiB + uint64_t(i) * 4099, 100 + uint32_t(i)));
    list += (i % 2 ? "\r\n" : "\n") + name + ".bin " + lab().url(name);
  }
  list += "\n\n";
  const std::string folder = tmp_ / "batch";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  int status = -1;
  // Two items into one file: the batch is refused before anything is fetched.
  Cli twice = finished(v2_args("run-auto", {"--batch-stdin", "--destination-dir", folder}),
                       "a " + lab().url("item0") + "\nb " + lab().url("item1") + "\na " +
                           lab().url("item2") + "\n",
                       &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(twice.out(), "");
  EXPECT_EQ(twice.err(), "quaymarten: download.run-auto: invalid arguments: lines 1 and 3 both name \"a\"\n");
  EXPECT_EQ(qmtest::run({"ls", "-A", folder}).out, "");
  Cli c = finished(v2_args("run-auto", {"--batch-stdin", "--destination-dir", folder}, 3, {"--format", "json"}),
                   list, &status);
  ASSERT_EQ(status, 0) << c.err() << c.out();
  EXPECT_EQ(c.err(), "");
  std::vector<std::string> lines;
  const std::string out = c.out();
  for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(out.substr(p, e - p));
  ASSERT_EQ(lines.size(), 8u) << out;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qmtest::sha256sum(folder + "/item" + std::to_string(i) + ".bin"), sums[size_t(i)]);
    EXPECT_EQ(field(lines[size_t(i)], "result"), "0");
    EXPECT_EQ(field(lines[size_t(i)], "committed_bytes"),
              qmtest::cat("\"", std::to_string(MiB + uint64_t(i) * 4099), "\""));
  }
}

// Every run is held mid-download by the relay, so the signal and the deadline always land
// while it runs, however loaded the machine.
TEST_F(NetnsDownloadCli, SignalAndDeadline) {
  lab().make_file("big.bin", 16 * MiB, 5);
  qmtest::HeldRelay relay;
  ASSERT_TRUE(relay.start(lab().server_addr(), lab().https_port(), lab().server_addr(),
                          "/run/netns/" + lab().server_ns()));
  const std::string url = relay.via(lab().url("big.bin")) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool interrupt;
    int status;
    std::string err;
  } cases[] = {
      {"run, SIGINT", run_args(tmp_ / "s1", 2), true, 130, "quaymarten: interrupted (Interrupted)\n"},
      {"run, deadline", run_args(tmp_ / "s2", 2, {"--locale", "de", "--timeout", "1500"}), false, 9,
       "quaymarten: timeout (Zeitlimit überschritten)\n"},
      {"run-v2, SIGINT", v2_args("run-v2", {"--url-stdin", "--destination", tmp_ / "s3"}, 1), true, 130,
       "quaymarten: download.run-v2: interrupted"},
      {"run-v2, deadline", v2_args("run-v2", {"--url-stdin", "--destination", tmp_ / "s4"}, 1, {"--timeout", "1500"}),
       false, 9, "quaymarten: download.run-v2: timed out"},
      {"run-auto, SIGTERM", v2_args("run-auto", {"--url-stdin", "--destination", tmp_ / "s6"}, 1), true, 130,
       "quaymarten: download.run-auto: interrupted"},
      {"run-auto, deadline", v2_args("run-auto", {"--url-stdin", "--destination", tmp_ / "s7"}, 1, {"--timeout", "1500"}),
       false, 9, "quaymarten: download.run-auto: timed out"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // run_args/v2_args set --timeout 240000; the case's own --timeout comes later and is refused
    // as a second one, so drop the default where the case brings its own.
    auto args = k.args;
    if (std::count(args.begin(), args.end(), "--timeout") == 2) {
      auto it = std::find(args.begin(), args.end(), "--timeout");
      args.erase(it, it + 2);
    }
    relay.hold_after(2 * MiB);
    Cli c(lab(), tmp_, args);
    c.send(url);
    c.end_input();
    const auto t0 = std::chrono::steady_clock::now();
    if (k.interrupt) {
      const int sig = args[1] == "run-auto" ? SIGTERM : SIGINT;
      ASSERT_TRUE(c.catching(sig));
      ASSERT_TRUE(relay.wait_held()) << c.err();
      c.signal(sig);
    }
    const int status = c.wait(120s);
    EXPECT_EQ(status, k.status) << c.err() << c.out();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the run never got its whole file
    EXPECT_EQ(c.err().rfind(k.err, 0), 0u) << c.err();
    EXPECT_FALSE(exists(args[4]));
  }
  // A signal while the command still waits for its URL ends it at once.
  Cli waiting(lab(), tmp_, run_args(tmp_ / "s5", 0));
  ASSERT_TRUE(waiting.catching(SIGTERM));
  waiting.signal(SIGTERM);
  EXPECT_EQ(waiting.wait(60s), 130);
  EXPECT_EQ(waiting.out(), "");
  EXPECT_EQ(waiting.err(), "quaymarten: interrupted (Interrupted)\n");
}

// A link goes down while the run is held mid-download by the relay; then the rest may come.
TEST_F(NetnsDownloadCli, LinkGoesDown) {
  lab().make_file("down.bin", 24 * MiB, 9);
  qmtest::HeldRelay relay;
  ASSERT_TRUE(relay.start(lab().server_addr(), lab().https_port(), lab().server_addr(),
                          "/run/netns/" + lab().server_ns()));
  const std::string url = relay.via(lab().url("down.bin")) + "\n";

  // Over several links, one going away mid-run (each its own: a link set down stays down):
  // run-v2 and run-auto say the same of it.
  for (const std::string word : {"run-v2", "run-auto"}) {
    SCOPED_TRACE(word);
    const bool v2 = word == "run-v2";
    const size_t k = v2 ? 1 : 0;
    const std::string dest = tmp_ / ("down-" + word);
    relay.hold_after(4 * MiB);
    Cli multi(lab(), tmp_,
              v2_args_over(word, {"--url-stdin", "--destination", dest},
                           v2 ? std::vector<size_t>{0, 1, 2} : std::vector<size_t>{0, 2},
                           v2 ? std::vector<std::string>{"--max-active-ranges", "3"}
                              : std::vector<std::string>{}));
    multi.send(url);
    multi.end_input();
    ASSERT_TRUE(relay.wait_held()) << multi.err();
    ASSERT_EQ(lab().client_run({"ip", "link", "set", "dev", dev(k), "down"}).status, 0);
    relay.release();
    // The session sees the changed link and stops: nothing is published.
    EXPECT_EQ(multi.wait(60s), 5) << multi.err();
    EXPECT_EQ(multi.err(), "quaymarten: download." + word + ": conflict: --path " + dev(k) +
                               ": the link changed during the download (its address or state is "
                               "no longer what the run began with); try again\n");
    EXPECT_NE(multi.out().find(" result=5 state=3 "), std::string::npos) << multi.out();
    EXPECT_NE(multi.out().find(" stale_path=1 "), std::string::npos) << multi.out();
    EXPECT_FALSE(exists(dest));
  }

  // The only link of a run goes down.
  const std::string dest = tmp_ / "down1";
  relay.hold_after(2 * MiB);
  Cli one(lab(), tmp_, run_args(dest, 2));
  one.send(url);
  one.end_input();
  ASSERT_TRUE(relay.wait_held()) << one.err();
  ASSERT_EQ(lab().client_run({"ip", "link", "set", "dev", dev(2), "down"}).status, 0);
  relay.release();
  // Nothing more arrives: the transfer's low-speed limit ends it as a network failure.
  EXPECT_EQ(one.wait(200s), 6);
  EXPECT_NE(one.out().find("state=failed exit_code=6 engine=network "), std::string::npos) << one.out();
  EXPECT_EQ(one.err(), "quaymarten: io_failure (Observation or output I/O failure)\n");
  EXPECT_FALSE(exists(dest));
}

TEST_F(NetnsDownloadCli, ProtectedStandardInput) {
  const std::string sum = lab().make_file("in.bin", MiB, 1);
  const std::string file = tmp_ / "url.txt";
  qmtest::write_file(file, lab().url("in.bin") + "\n", 0644);
  Cli wide(lab(), tmp_, v2_args("run-v2", {"--url-stdin", "--destination", tmp_ / "p1"}, 1),
           open(file.c_str(), O_RDONLY));
  EXPECT_EQ(wide.wait(), 4);
  EXPECT_EQ(wide.err(),
            "quaymarten: download.run-v2: permission denied: stdin file is not owner-only (chmod "
            "0600 it, owned by the running user)\n");
  EXPECT_EQ(wide.out(), "");

  Cli null(lab(), tmp_, v2_args("run-auto", {"--url-stdin", "--destination", tmp_ / "p2"}, 1),
           open("/dev/null", O_RDONLY));
  EXPECT_EQ(null.wait(), 4);
  EXPECT_EQ(null.err(), "quaymarten: download.run-auto: permission denied: stdin is neither a regular file nor a pipe\n");

  // A private file and a named FIFO both deliver the URL.
  chmod(file.c_str(), 0600);
  Cli priv(lab(), tmp_, run_args(tmp_ / "p3", 0), open(file.c_str(), O_RDONLY));
  EXPECT_EQ(priv.wait(), 0) << priv.err();
  EXPECT_EQ(qmtest::sha256sum(tmp_ / "p3"), sum);

  const std::string fifo = tmp_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int wr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // not held open by the child
  Cli named(lab(), tmp_, v2_args("run-v2", {"--url-stdin", "--destination", tmp_ / "p4"}, 2), rd);
  const std::string u = lab().url("in.bin") + "\n";
  (void)!write(wr, u.data(), u.size());
  close(wr);
  EXPECT_EQ(named.wait(), 0) << named.err();
  EXPECT_EQ(qmtest::sha256sum(tmp_ / "p4"), sum);
}

}  // namespace
