// A window started while an update holds its installation waits, and says so on its display,
// in its user's language: a small window of its own that names what it waits for and that
// closing it stops the wait. It goes when the update ends and the window starts; closed, the
// window does not start; and once the wait has lasted its bound it says the window did not
// start and why, until its user closes it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/support.h"
#include "common/update_fixture.h"
#include "common/xvfb.h"
#include "platform/raii.h"
#include "update/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InteropUpdateWaitNotice : public qmtest::CliUpdateTest {
 protected:
  // A record of root's update of the installation that this process holds: it runs.
  void hold_installation() {
    ASSERT_EQ(mkdir(stage_.c_str(), 0711), 0);
    qm::unique_fd parent(open(fs::path(prefix_).parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    stage_fd_.reset(open(stage_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(stage_fd_);
    qm::update::update_state s;
    s.mode = "swap";
    s.prefix = prefix_;
    s.uid = geteuid();
    s.old_tree = qm::update::tree_at(parent.get(), "quaymarten");
    s.holders.push_back(qm::update::holder_of(getpid()));
    s.word = qm::update::kWordChecking;
    ASSERT_TRUE(qm::update::state_write(stage_fd_.get(), &s));
    ASSERT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_HELD);
  }
  void end_update() {
    ASSERT_TRUE(qm::update::state_change(
        stage_fd_.get(), [](qm::update::update_state& s) { s.word = qm::update::kWordDone; }));
  }
  std::string stage_;
  qm::unique_fd stage_fd_;
};

TEST_F(InteropUpdateWaitNotice, WaitingWindowSaysWhatItWaitsFor) {
  QM_REQUIRE(qmtest::have_x_tools(), "Xvfb, xdotool and import");
  fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                fs::copy_options::overwrite_existing);
  enum class End { update_over, closed, bound };
  struct Case {
    const char* name;
    const char* language;
    End end;
    const char* title;  // of the notice, as the display lists it (a pattern: xdotool reads
                        // the name in the C locale, where "Ł" is no character)
  };
  const Case cases[] = {
      {"the update ends", "en", End::update_over, "WAITING FOR AN UPDATE OF QUAYMARTEN"},
      {"closed by its user, in German", "de", End::closed, "WARTEN AUF EIN UPDATE VON QUAYMARTEN"},
      {"the bound passes, in Polish", "pl", End::bound, "QUAYMARTEN NIE ZOSTA.+ URUCHOMIONY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage_ = fs::path(prefix_).parent_path() / (std::string(".quaymarten-update.Wait0") +
                                                std::to_string(&c - cases));
    ASSERT_NO_FATAL_FAILURE(hold_installation());
    const qmtest::Session s = qmtest::make_session(dir_ / c.language, 0, 0);
    qmtest::Xvfb x(1024, 600);
    ASSERT_TRUE(x.ok());
    const std::string log = s.home + "/window.log";
    qmtest::Process win(
        {prefix_ + "/bin/quaymarten-gui"},
        x.env(s.env({{"LANGUAGE", c.language},
                     {"QM_TEST_WAIT_BOUND_S", c.end == End::bound ? "3" : "600"}})),
        log);
    const std::string notice = x.wait_window(c.title, 60);
    ASSERT_FALSE(notice.empty()) << x.windows_report() << qmtest::read_file(log);
    EXPECT_TRUE(x.screenshot(qmtest::gui_artifacts() + "/update-wait-" +
                             (c.end == End::bound ? "gave-up-" : "") + c.language + ".png"));
    EXPECT_NE(qmtest::read_file(log).find("an update of " + prefix_ +
                                          " by root is under way: the window starts once that "
                                          "is over"),
              std::string::npos)
        << qmtest::read_file(log);
    EXPECT_EQ(s.log(), "") << "nothing of the installation started";
    switch (c.end) {
      case End::update_over:
        end_update();
        ASSERT_TRUE(qmtest::wait_until(
            [&] { return s.log().find("up uid=0") != std::string::npos; }, 30s))
            << qmtest::read_file(log);
        EXPECT_TRUE(x.wait_window(c.title, 0.5).empty()) << "the notice went";
        kill(win.pid(), SIGTERM);
        EXPECT_EQ(win.wait(30s), 0);
        break;
      case End::closed:
      case End::bound:
        EXPECT_TRUE(x.key(notice, "Escape"));
        EXPECT_EQ(win.wait(30s), 1) << qmtest::read_file(log);
        EXPECT_NE(qmtest::read_file(log).find(c.end == End::closed
                                                  ? "the wait for the update was closed"
                                                  : "the update did not end within 3 s"),
                  std::string::npos)
            << qmtest::read_file(log);
        EXPECT_EQ(s.log(), "");
        end_update();
        break;
    }
    fs::remove_all(stage_);
  }
}

}  // namespace
