// A download into a resume directory survives SIGKILL at any moment: a small driver (this test
// binary, started with QM_DRIVER_* in its environment) downloads from nginx and is killed at
// random moments; every next run continues, and the finished file equals the source.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include "common/nginx.h"
#include "common/support.h"
#include "download/download.h"

namespace {

// The driver: one resumable download, reporting what it reused; exits with the status.
int driver() {
  const char* url = getenv("QM_DRIVER_URL");
  if (!url) return 0;
  const char* ifs[2] = {"*", "lo"};
  qm_download_options_v2 o{};
  o.struct_size = sizeof o;
  o.version = 2;
  o.max_active_ranges = 2;
  qm_download_options& b = o.base;
  b.url = url;
  b.ca_file = getenv("QM_DRIVER_CA");
  b.destination = getenv("QM_DRIVER_DEST");
  b.resume_dir = getenv("QM_DRIVER_RESUME");
  b.resume_generation = 1;
  b.integrity = QM_INTEGRITY_ORIGIN;
  b.path_count = 2;
  for (int i = 0; i < 2; i++) b.paths[i] = {ifs[i], uint64_t(i + 1), 1ull << 40};
  b.max_object_bytes = 1ull << 30;
  b.body_budget_bytes = 1ull << 40;
  b.timeout_s = 60;
  o.progress = [](void*, const qm_download_result_v2* r) {
    static bool said;
    if (r->phase == QM_PHASE_TRANSFER && !said) {
      said = true;
      char line[64];
      int n = snprintf(line, sizeof line, "reused %llu\n", (unsigned long long)r->base.reused_bytes);
      (void)!write(1, line, size_t(n));
    }
  };
  qm_download_result_v2 r{};
  r.struct_size = sizeof r;
  r.version = 2;
  uint32_t status = qm_download_v2(&o, &r);
  printf("status %u\n", status);
  fflush(stdout);
  _exit(int(status));
}
const int driver_ran = driver();

TEST(SlowCrashResume, KilledTenTimesThenComplete) {
  (void)driver_ran;
  qmtest::Nginx nginx;
  qmtest::NginxConfig c;
  c.slow_rate = 4 << 20;  // each 1 MiB cell takes about 250 ms: a kill lands mid-transfer
  ASSERT_TRUE(nginx.start(c)) << nginx.why();
  qmtest::TempDir out, logs;
  std::string source = nginx.root() + "/big.bin";
  {
    std::mt19937_64 g(1);
    std::string data(64 << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = g();
      memcpy(&data[i], &v, 8);
    }
    qmtest::write_file(source, data);
  }
  const std::string want = qmtest::sha256sum(source);
  const std::string dest = out / "big.bin", resume = out / ".qm-resume-big.bin";
  std::map<std::string, std::string> env = {{"QM_DRIVER_URL", nginx.url("/slow/big.bin")},
                                            {"QM_DRIVER_CA", nginx.ca_file()},
                                            {"QM_DRIVER_DEST", dest},
                                            {"QM_DRIVER_RESUME", resume}};
  unsigned seed = unsigned(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> moment(50, 500);
  uint64_t last_reused = 0;
  int kills = 0;
  bool finished = false;
  for (int run = 0; run < 40 && !finished; run++) {
    std::string log_path = logs / ("run" + std::to_string(run) + ".log");
    qmtest::Process p({"/proc/self/exe"}, env, log_path);
    int status;
    if (kills < 10) {
      // The moment counts from the start of the transfer, not of the process: a busy machine
      // can take longer than any fixed moment just to start the program and connect.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (qmtest::read_file(log_path).find("reused") == std::string::npos && p.running() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(g)));
      p.stop(9);
      status = p.wait(std::chrono::seconds(30));
      if (status == 128 + 9) kills++;
    } else {
      status = p.wait(std::chrono::seconds(600));
    }
    std::string text = qmtest::read_file(log_path);
    unlink(log_path.c_str());
    // Every run continues from what the killed ones stored, never starting over.
    std::istringstream in(text);
    std::string word;
    uint64_t value;
    while (in >> word >> value) {
      if (word == "reused") {
        EXPECT_GE(value, last_reused) << "run " << run;
        last_reused = value;
      }
    }
    ASSERT_TRUE(status == 0 || status == 128 + 9) << "run " << run << ": " << text;
    finished = status == 0;
    // No staging directory or partial destination is ever left beside the resume directory.
    auto names = qmtest::dir_entries(out.path());
    names.erase(".qm-resume-big.bin");
    if (finished) names.erase("big.bin");
    EXPECT_TRUE(names.empty()) << "run " << run << ": " << *names.begin();
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(kills, 10);
  EXPECT_GT(last_reused, 0u);
  EXPECT_EQ(qmtest::sha256sum(dest), want);
  EXPECT_EQ(qm_download_resume_discard(resume.c_str()), QM_DL_OK);
  EXPECT_EQ(qmtest::dir_entries(out.path()), std::set<std::string>{"big.bin"});
}

}  // namespace
