// The window's state files as root, next to links, folders and files that a second user (nobody)
// planted: nothing is read or replaced through a link of theirs or in a folder of theirs, and
// root's own links and files still work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/owner_steps.h"
#include "common/support.h"
#include "ui/core/state_file.h"
#include "ui/settings/settings.h"
#include "ui/traffic/blocklist.h"
#include "ui/upload/upload.h"

namespace {

constexpr uid_t kNobody = 65534;

using qmtest::dir_of;
using qmtest::link_of;

void file_of(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
  qmtest::write_file(path, text, mode);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

struct Seen {
  std::string text;
  uid_t uid;
  mode_t mode;
  bool link;
};

Seen seen(const std::string& path) {
  struct stat st{};
  Seen s{"", uid_t(-1), 0, false};
  if (lstat(path.c_str(), &st) != 0) return s;
  s.link = S_ISLNK(st.st_mode);
  s.uid = st.st_uid;
  s.mode = st.st_mode & 07777;
  if (!s.link) s.text = qmtest::read_file(path);
  return s;
}

class StateFilesAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links and files";
    file_of(t / "secret", "root only\n", 0600, 0);
    dir_of(t / "dots", 0700, 0);
    file_of(t / "dots/settings.txt", "language=de\n", 0600, 0);
    dir_of(t / "theirs", 0755, kNobody);
    file_of(t / "theirs/settings.txt", "# my notes\nlanguage=fr\n", 0644, kNobody);
  }
  qmtest::TempDir t;
};

// Each case is a config folder of its own below the test folder, holding settings.txt; what
// must come out of a load and a save; and a file elsewhere that must stay exactly as it was.
TEST_F(StateFilesAsRoot, NothingIsReadOrReplacedThroughWhatAnotherUserPlanted) {
  struct Case {
    const char* what;
    std::function<void(const std::string& cfg)> prepare;  // cfg: the folder, not made yet
    bool ok;               // load and save succeed
    const char* why;       // a part of the reason on refusal
    const char* untouched;  // below the test folder: must not change (null: none)
  } cases[] = {
      {"their link in a shared sticky folder of root's, to a root-only file",
       [&](const std::string& cfg) {
         dir_of(cfg, 01777, 0);
         link_of(t / "secret", cfg + "/settings.txt", kNobody);
       },
       false, "a symbolic link of user nobody in a folder of user root: not followed", "secret"},
      {"their link there that leads nowhere",
       [&](const std::string& cfg) {
         dir_of(cfg, 01777, 0);
         link_of(t / "made-by-root", cfg + "/settings.txt", kNobody);
       },
       false, "not followed", nullptr},
      {"the config folder is theirs",
       [&](const std::string& cfg) {
         dir_of(cfg, 0755, kNobody);
         file_of(cfg + "/settings.txt", "# also mine\n", 0644, kNobody);
       },
       false, "a folder of user nobody, not of user root", nullptr},
      {"root's own link to a folder of theirs",
       [&](const std::string& cfg) { link_of(t / "theirs", cfg, 0); },
       false, "a folder of user nobody", "theirs/settings.txt"},
      {"their link to a folder of root's, planted in a shared sticky folder",
       [&](const std::string& cfg) {
         dir_of(t / "sticky", 01777, 0);
         link_of(t / "dots", t / "sticky/cfg", kNobody);
         link_of(t / "sticky/cfg", cfg, 0);
       },
       false, "not followed", "dots/settings.txt"},
      {"root's own folder with root's own link into its dotfiles",
       [&](const std::string& cfg) {
         dir_of(cfg, 0700, 0);
         link_of(t / "dots/settings.txt", cfg + "/settings.txt", 0);
       },
       true, nullptr, nullptr},
      {"root's own link in a shared sticky folder of root's",
       [&](const std::string& cfg) {
         dir_of(cfg, 01777, 0);
         link_of(t / "dots/settings.txt", cfg + "/settings.txt", 0);
       },
       true, nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cfg = t / ("cfg" + std::to_string(n++));
    c.prepare(cfg);
    const std::string path = cfg + "/settings.txt";
    const Seen before = seen(path);
    const Seen victim = c.untouched ? seen(t / c.untouched) : Seen{};
    qm_settings s;
    qm_settings_defaults(&s, "en");
    EXPECT_EQ(qm_settings_load(&s, path.c_str()), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.locale, QM_LOCALE_DE);
    } else {
      EXPECT_EQ(s.locale, QM_LOCALE_EN);
      EXPECT_NE(std::string(qm_state_file_why()).find(c.why), std::string::npos)
          << qm_state_file_why();
    }
    s.locale = QM_LOCALE_SV;
    EXPECT_EQ(qm_settings_save(&s, path.c_str()), c.ok);
    const Seen after = seen(path);
    EXPECT_EQ(after.link, before.link) << "a link was replaced";
    if (c.ok) {
      EXPECT_EQ(qmtest::read_file(t / "dots/settings.txt").rfind("language=sv\n", 0), 0u);
      qmtest::write_file(t / "dots/settings.txt", "language=de\n", 0600);
    } else {
      EXPECT_NE(std::string(qm_state_file_why()).find(c.why), std::string::npos)
          << qm_state_file_why();
      EXPECT_EQ(after.text, before.text);
      EXPECT_EQ(after.uid, before.uid);
      EXPECT_EQ(after.mode, before.mode);
    }
    if (c.untouched) {
      const Seen v = seen(t / c.untouched);
      EXPECT_EQ(v.text, victim.text);
      EXPECT_EQ(v.uid, victim.uid);
      EXPECT_EQ(v.mode, victim.mode);
    }
    struct stat st;
    EXPECT_NE(lstat((t / "made-by-root").c_str(), &st), 0) << "made through a dangling link";
  }
  EXPECT_EQ(seen(t / "secret").text, "root only\n");
}

// The settings, upload form and mobile-data-off saves share one writer: none of them reads or
// writes through a user's link into another owner's folder.
TEST_F(StateFilesAsRoot, NoSaveFollowsAUserIntoAnotherOwnersFolder) {
  qmtest::OwnerSteps steps(t / "steps");
  auto upload = std::make_unique<qm_gui_upload>();
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    const std::string path = c.folder + "/settings.txt";
    qm_settings s;
    qm_settings_defaults(&s, "en");
    EXPECT_FALSE(qm_settings_load(&s, path.c_str()));
    EXPECT_EQ(s.locale, QM_LOCALE_EN);
    s.locale = QM_LOCALE_SV;
    EXPECT_FALSE(qm_settings_save(&s, path.c_str()));
    EXPECT_NE(std::string(qm_state_file_why()).find(c.why), std::string::npos)
        << qm_state_file_why();
    qm_gui_upload_init(upload.get());
    snprintf(upload->bucket, sizeof upload->bucket, "theirs");
    EXPECT_FALSE(qm_gui_upload_save(upload.get(), (c.folder + "/upload.txt").c_str()));
    EXPECT_NE(std::string(qm_state_file_why()).find(c.why), std::string::npos)
        << qm_state_file_why();
  }
  EXPECT_TRUE(steps.untouched());
}

// The blocklist never follows a link at its name, but a save still replaces the name in a
// folder of root's own; in a folder of another user's it writes nothing at all.
TEST_F(StateFilesAsRoot, BlocklistIsWrittenOnlyIntoRootsOwnFolder) {
  dir_of(t / "shared", 01777, 0);
  link_of(t / "secret", t / "shared/blocklist.txt", kNobody);
  qm_blocklist* list = static_cast<qm_blocklist*>(calloc(1, sizeof(qm_blocklist)));
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(qm_blocklist_load(list, (t / "shared/blocklist.txt").c_str()));
  ASSERT_TRUE(qm_blocklist_add(list, "host:nas.lan"));
  ASSERT_TRUE(qm_blocklist_save(list, (t / "shared/blocklist.txt").c_str()));
  const Seen saved = seen(t / "shared/blocklist.txt");
  EXPECT_FALSE(saved.link);
  EXPECT_EQ(saved.uid, 0u);
  EXPECT_NE(saved.text.find("host:nas.lan\n"), std::string::npos);
  EXPECT_EQ(seen(t / "secret").text, "root only\n");

  EXPECT_FALSE(qm_blocklist_save(list, (t / "theirs/blocklist.txt").c_str()));
  EXPECT_EQ(qmtest::dir_entries(t / "theirs"), std::set<std::string>{"settings.txt"});
  free(list);
}

}  // namespace
