// Settings tab: settings.txt, steps by key and click, the extension status line, the update row
// and what the rows show.
#include "ui/settings/settings.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/support.h"
#include "frame_probe.h"
#include "locale_guard.h"
#include "ui/core/state_file.h"
#include "ui/core/widgets.h"

namespace {

qm_settings_view fresh_view() {
  qm_settings_view v{};
  qm_settings_defaults(&v.s, "en");
  return v;
}

TEST(Settings, DefaultsAndLocaleCodes) {
  qm_settings s;
  EXPECT_EQ(qm_settings_defaults(&s, "de-CH"), QM_LOCALE_DE);
  EXPECT_EQ(s.locale, QM_LOCALE_DE);
  EXPECT_EQ(s.mobile_limit_mb, 0u);
  EXPECT_FALSE(s.start_at_login);
  EXPECT_TRUE(s.keep_in_menu_bar);
  EXPECT_TRUE(s.start_fullscreen);
  EXPECT_TRUE(s.check_at_launch);
  EXPECT_EQ(qm_settings_defaults(&s, ""), QM_LOCALE_EN);
  EXPECT_EQ(qm_settings_defaults(&s, "x"), QM_LOCALE_EN);
  EXPECT_EQ(qm_settings_defaults(&s, nullptr), QM_LOCALE_EN);
  EXPECT_EQ(qm_locale_for("pt-BR"), QM_LOCALE_PT_PT);
  EXPECT_EQ(qm_locale_for("de-AT"), QM_LOCALE_DE);
  EXPECT_EQ(qm_locale_for("SV"), QM_LOCALE_SV);
  EXPECT_EQ(qm_locale_for("ja"), QM_LOCALE_EN);
}

TEST(Settings, LoadOverlaysWhatIsValid) {
  qmtest::TempDir dir;
  const std::string path = dir / "settings.txt";
  qm_settings s;
  qm_settings_defaults(&s, "fr");
  s.mobile_limit_mb = 500;
  s.start_at_login = true;
  EXPECT_TRUE(qm_settings_load(&s, path.c_str()));  // missing: unchanged
  EXPECT_EQ(s.locale, QM_LOCALE_FR);

  qmtest::write_file(path,
                     "language=PT-PT\nmobile_limit_mb=300\nstart_at_login=true\ncheck_at_launch=0\n"
                     "language = de\nkeep_in_menu_bar\nunknown=1\n");
  ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
  EXPECT_EQ(s.locale, QM_LOCALE_FR);
  EXPECT_EQ(s.mobile_limit_mb, 500u);
  EXPECT_FALSE(s.start_at_login);
  EXPECT_FALSE(s.check_at_launch);
  EXPECT_TRUE(s.keep_in_menu_bar);

  qmtest::write_file(path,
                     "language=de\r\nmobile_limit_mb=10000\nstart_fullscreen=\nstart_at_login=1");
  ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
  EXPECT_EQ(s.locale, QM_LOCALE_DE);
  EXPECT_EQ(s.mobile_limit_mb, 10000u);
  EXPECT_FALSE(s.start_fullscreen);
  EXPECT_TRUE(s.start_at_login);

  // A limit is read as a number of any length: leading zeros do not matter.
  for (const auto& [line, mb] : {std::pair{"mobile_limit_mb=010000", 10000u},
                                 std::pair{"mobile_limit_mb=0000000000000000000000250", 250u},
                                 std::pair{"mobile_limit_mb=00", 0u}}) {
    s.mobile_limit_mb = 500;
    qmtest::write_file(path, std::string(line) + "\n");
    ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
    EXPECT_EQ(s.mobile_limit_mb, mb) << line;
  }
  s.mobile_limit_mb = 10000;

  for (const char* bad : {"mobile_limit_mb=", "mobile_limit_mb=+100", "mobile_limit_mb=300",
                          "mobile_limit_mb=4294967396", "mobile_limit_mb=100000",
                          "mobile_limit_mb=4294967296250", "mobile_limit_mb= 100",
                          "language=pt-pt", "language=en "}) {
    qm_settings before = s;
    qmtest::write_file(path, std::string(bad) + "\n");
    ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
    EXPECT_EQ(s.mobile_limit_mb, before.mobile_limit_mb) << bad;
    EXPECT_EQ(s.locale, before.locale) << bad;
  }
}

TEST(Settings, OverlongLinesAreSkippedWhole) {
  qmtest::TempDir dir;
  const std::string path = dir / "settings.txt";
  qm_settings s;
  qm_settings_defaults(&s, "en");
  // The tail of a 127-byte-plus line must not be read as a line of its own.
  const std::string pad(127, 'x');
  qmtest::write_file(path, pad + "language=sv\n" + pad + "start_at_login=1\n" +
                               std::string(126, 'y') + "\nlanguage=nl\n");
  ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
  EXPECT_EQ(s.locale, QM_LOCALE_NL);
  EXPECT_FALSE(s.start_at_login);
  // A line of exactly 127 bytes is read.
  qmtest::write_file(path, std::string("keep_in_menu_bar=0\n") +
                               "check_at_launch=" + std::string(110, '0') + "1\n");
  ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
  EXPECT_FALSE(s.keep_in_menu_bar);
  EXPECT_FALSE(s.check_at_launch);  // "000...1" is not "1"
}

TEST(Settings, LoadRefusesWhatIsNoPrivateRegularFile) {
  qmtest::TempDir dir;
  qm_settings s, before;
  qm_settings_defaults(&s, "en");
  before = s;
  EXPECT_FALSE(qm_settings_load(&s, dir.path().c_str()));
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(qm_settings_load(&s, fifo.c_str()));
  EXPECT_EQ(s.locale, before.locale);
}

// A settings.txt that grew past 64 KiB (something appended to it) is read from its first
// 64 KiB, a line the limit cuts left unread; a save keeps what lies beyond, byte for byte but
// for lines that would set a setting when read later (they would undo the save's own), and the
// saved values stand at the next load.
TEST(Settings, LongFileIsReadFromItsStartAndItsRestKept) {
  qmtest::TempDir dir;
  const std::string path = dir / "settings.txt";
  const std::string head = "language=de\nmobile_limit_mb=500\n";
  // The line the limit cuts would set the language; unread, it must not.
  const std::string fill(65536 - head.size() - 5, '#');
  const std::string rest = "language=pl\n# notes\nlanguage=sv\n" + std::string(300, 'x') +
                           "\nkeep_in_menu_bar=0\n" + std::string(70000, 'y') + "\nno line feed";
  qmtest::write_file(path, head + fill + "\n" + rest);
  qm_settings s;
  qm_settings_defaults(&s, "en");
  ASSERT_TRUE(qm_settings_load(&s, path.c_str()));
  EXPECT_EQ(s.locale, QM_LOCALE_DE);
  EXPECT_EQ(s.mobile_limit_mb, 500u);
  EXPECT_TRUE(s.keep_in_menu_bar);

  s.start_at_login = true;
  ASSERT_TRUE(qm_settings_save(&s, path.c_str()));
  EXPECT_EQ(qmtest::read_file(path),
            "language=de\nmobile_limit_mb=500\nstart_at_login=1\nkeep_in_menu_bar=1\n"
            "start_fullscreen=1\ncheck_at_launch=1\n"
            "# notes\n" + std::string(300, 'x') + "\n" + std::string(70000, 'y') +
                "\nno line feed");
  qm_settings again;
  qm_settings_defaults(&again, "en");
  ASSERT_TRUE(qm_settings_load(&again, path.c_str()));
  EXPECT_EQ(again.locale, QM_LOCALE_DE);
  EXPECT_TRUE(again.start_at_login);
  EXPECT_TRUE(again.keep_in_menu_bar);
}

// The six lines a save of s writes.
std::string six_lines(const qm_settings& s) {
  std::ostringstream o;
  o << "language=" << qm_locale_codes[s.locale] << "\nmobile_limit_mb=" << s.mobile_limit_mb
    << "\nstart_at_login=" << s.start_at_login << "\nkeep_in_menu_bar=" << s.keep_in_menu_bar
    << "\nstart_fullscreen=" << s.start_fullscreen << "\ncheck_at_launch=" << s.check_at_launch
    << "\n";
  return o.str();
}

// Byte for byte, told by sizes and the first offset that differs (a diff of megabytes is no
// help to a reader).
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                     << " were wanted; they differ from offset " << at;
}

// What one save keeps must be kept whole by every later one: the kept part moves up into the
// 64 KiB a load reads, and must not be read as the part a save replaces. Saves follow each other
// within one run and after a restart (a fresh load), with other settings each time.
TEST(Settings, WhatASaveKeptIsKeptByEveryLaterSave) {
  // A part past the limit of many lines: notes, a line of 300 bytes, one that would set a
  // setting (left out once), a long block and an unended last line.
  std::string past;
  for (int i = 0; past.size() < 1024 * 1024; ++i)
    past += "# note " + std::to_string(i) + (i % 97 == 0 ? std::string(300, 'n') : "") + "\n";
  past += "language=pl\n" + std::string(70000, 'y') + "\nno line feed";
  const std::string kept_past = past.substr(0, past.find("language=pl\n")) +
                                std::string(70000, 'y') + "\nno line feed";
  const std::string head = "language=de\n# mine\n";
  const auto to_cap = [&](const std::string& cut) {  // fill so that `cut` straddles 64 KiB
    return head + std::string(65536 - head.size() - 6, '#') + "\n" + cut;
  };
  struct Case {
    const char* name;
    std::string file;  // before the first save
    std::string kept;  // what every save writes after its six lines
  };
  const Case cases[] = {
      {"a megabyte past the limit", to_cap("# the line the limit cuts\n" + past),
       "# the line the limit cuts\n" + kept_past},
      // After one save the whole file fits the limit: the next save must still keep it.
      {"a few bytes past the limit", to_cap("# cut\n# last\n"), "# cut\n# last\n"},
      {"a small file of the user's", "# my notes\nlanguage=fr\nunknown=1\n", ""},
      {"a save's own lines and notes after them",
       "language=sv\nmobile_limit_mb=0\nstart_at_login=0\nkeep_in_menu_bar=1\n"
       "start_fullscreen=1\ncheck_at_launch=1\n# notes\nstart_at_login=1\n" + past,
       "# notes\n" + kept_past},
  };
  for (const Case& c : cases) {
    qmtest::TempDir dir;
    const std::string path = dir / "settings.txt";
    qmtest::write_file(path, c.file);
    qm_settings s;
    qm_settings_defaults(&s, "en");
    for (uint32_t save = 0; save < 20; ++save) {
      if (save % 3 == 0) {  // as after a restart
        qm_settings_defaults(&s, "en");
        ASSERT_TRUE(qm_settings_load(&s, path.c_str())) << c.name << " save " << save;
      }
      s.locale = save % QM_LOCALE_COUNT;
      s.start_at_login = save % 2 == 1;
      ASSERT_TRUE(qm_settings_save(&s, path.c_str())) << c.name << " save " << save;
      ASSERT_TRUE(same_bytes(qmtest::read_file(path), six_lines(s) + c.kept))
          << c.name << " save " << save;
      qm_settings back;
      qm_settings_defaults(&back, "en");
      ASSERT_TRUE(qm_settings_load(&back, path.c_str()));
      EXPECT_EQ(back.locale, s.locale) << c.name << " save " << save;
      EXPECT_EQ(back.start_at_login, s.start_at_login) << c.name << " save " << save;
    }
  }
}

// Between two saves another program changes the file. What it put past the save's six lines is
// kept (its setting lines aside: the window's values stand); a file it rewrote from the start
// is new to the next save, which replaces the part a load reads of it and keeps the rest.
TEST(Settings, ASaveKeepsWhatAnotherProgramChangedPastItsLines) {
  qmtest::TempDir dir;
  const std::string path = dir / "settings.txt";
  qm_settings s;
  qm_settings_defaults(&s, "en");
  ASSERT_TRUE(qm_settings_save(&s, path.c_str()));
  const std::string big = std::string(100000, 'b') + "\n";
  struct Change {
    const char* name;
    std::string file;  // from the file as the save left it
    std::string kept;
  };
  const Change changes[] = {
      {"appended", six_lines(s) + "# added\nlanguage=fr\n" + big, "# added\n" + big},
      {"a setting changed in place", "language=de\n" + six_lines(s).substr(12) + big, big},
      {"a line edited inside the kept part", six_lines(s) + "# edited\n" + big,
       "# edited\n" + big},
      // The line the limit cuts is kept whole from its start.
      {"rewritten from the start", "# new header\n" + std::string(65536, 'h') + "\n# after\n",
       std::string(65536, 'h') + "\n# after\n"},
      {"cut to its first line", "language=it\n", ""},
  };
  for (const Change& c : changes) {
    qmtest::write_file(path, c.file);
    qm_settings_defaults(&s, "en");
    ASSERT_TRUE(qm_settings_load(&s, path.c_str())) << c.name;
    s.mobile_limit_mb = s.mobile_limit_mb == 100 ? 250 : 100;
    for (int save = 0; save < 3; ++save) {
      ASSERT_TRUE(qm_settings_save(&s, path.c_str())) << c.name;
      EXPECT_TRUE(same_bytes(qmtest::read_file(path), six_lines(s) + c.kept))
          << c.name << " save " << save;
    }
  }
}

// A settings.txt that is a symbolic link (as dotfile managers keep it) to a regular file of
// this user is read, and a save replaces that file in its own folder, so the link stays a link.
// Links to anything else are refused for reading and writing and left as they are.
TEST(Settings, ReadAndSavedThroughALinkToAFileOfTheUser) {
  qmtest::TempDir state, dots;
  const std::string link = state / "settings.txt", real = dots / "settings.txt";
  qmtest::write_file(real, "language=de\nmobile_limit_mb=0250\n", 0644);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  qm_settings s;
  qm_settings_defaults(&s, "en");
  ASSERT_TRUE(qm_settings_load(&s, link.c_str()));
  EXPECT_EQ(s.locale, QM_LOCALE_DE);
  EXPECT_EQ(s.mobile_limit_mb, 250u);

  struct stat before;
  ASSERT_EQ(stat(real.c_str(), &before), 0);
  s.locale = QM_LOCALE_SV;
  ASSERT_TRUE(qm_settings_save(&s, link.c_str()));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qmtest::read_file(real).rfind("language=sv\nmobile_limit_mb=250\n", 0), 0u);
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino);  // replaced whole by a rename, not written in place
  EXPECT_EQ(qmtest::dir_entries(state.path()), std::set<std::string>{"settings.txt"});
  EXPECT_EQ(qmtest::dir_entries(dots.path()), std::set<std::string>{"settings.txt"});
  // A link through a linked folder is followed to the end as well.
  const std::string via = state / "via";
  ASSERT_EQ(symlink(dots.path().c_str(), via.c_str()), 0);
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink((via + "/settings.txt").c_str(), link.c_str()), 0);
  s.locale = QM_LOCALE_NL;
  ASSERT_TRUE(qm_settings_save(&s, link.c_str()));
  EXPECT_EQ(qmtest::read_file(real).rfind("language=nl\n", 0), 0u);

  // Refused: a link that leads nowhere, to a folder, to a FIFO, and (where this test may hand a
  // file to another user) to someone else's file.
  const std::string fifo = dots / "fifo", other = dots / "other.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qmtest::write_file(other, "language=fr\n");
  std::vector<std::string> targets = {dots / "missing.txt", dots.path(), fifo};
  if (chown(other.c_str(), 65534, 65534) == 0) targets.push_back(other);
  for (const std::string& target : targets) {
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    qm_settings t = s;
    EXPECT_FALSE(qm_settings_load(&t, link.c_str())) << target;
    EXPECT_EQ(t.locale, QM_LOCALE_NL) << target;
    EXPECT_FALSE(qm_settings_save(&s, link.c_str())) << target;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << target;
  }
  EXPECT_EQ(qmtest::read_file(other), "language=fr\n");
  EXPECT_EQ(qmtest::dir_entries(state.path()), (std::set<std::string>{"settings.txt", "via"}));
}

qm_state_step g_fail_at;
int fail_step(qm_state_step step) { return step == g_fail_at ? ENOSPC : 0; }

TEST(Settings, SaveWritesSixLinesPrivatelyAndKeepsTheOldFileOnFaults) {
  qmtest::TempDir dir;
  const std::string path = dir / "settings.txt";
  qm_settings s;
  qm_settings_defaults(&s, "pt");
  s.mobile_limit_mb = 2000;
  s.start_at_login = true;
  ASSERT_TRUE(qm_settings_save(&s, path.c_str()));
  const std::string saved = qmtest::read_file(path);
  EXPECT_EQ(saved,
            "language=pt-PT\nmobile_limit_mb=2000\nstart_at_login=1\nkeep_in_menu_bar=1\n"
            "start_fullscreen=1\ncheck_at_launch=1\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  qm_settings back;
  qm_settings_defaults(&back, "en");
  ASSERT_TRUE(qm_settings_load(&back, path.c_str()));
  EXPECT_EQ(0, memcmp(&back, &s, sizeof s));

  s.locale = 42;  // out of range: saved as English
  for (qm_state_step step : {qm_state_step::create, qm_state_step::write, qm_state_step::fsync,
                             qm_state_step::close, qm_state_step::rename}) {
    g_fail_at = step;
    qm_state_file_set_fault(fail_step);
    EXPECT_FALSE(qm_settings_save(&s, path.c_str())) << static_cast<int>(step);
    qm_state_file_set_fault(nullptr);
    EXPECT_EQ(qmtest::read_file(path), saved);
    EXPECT_EQ(qmtest::dir_entries(dir.path()).size(), 1u) << static_cast<int>(step);
  }
  ASSERT_TRUE(qm_settings_save(&s, path.c_str()));
  EXPECT_EQ(qmtest::read_file(path).rfind("language=en\n", 0), 0u);

  // A link planted at a guessable temporary name is not followed: the name is random.
  const std::string victim = dir / "victim";
  qmtest::write_file(victim, "keep");
  for (int pid : {static_cast<int>(getpid()), 0})
    symlink(victim.c_str(), (path + ".tmp." + std::to_string(pid)).c_str());
  ASSERT_TRUE(qm_settings_save(&s, path.c_str()));
  EXPECT_EQ(qmtest::read_file(victim), "keep");

  // A temporary name past the system's path limit fails cleanly.
  const std::string longest = dir.path() + "/" + std::string(PATH_MAX - dir.path().size() - 8, 'a');
  EXPECT_FALSE(qm_settings_save(&s, longest.c_str()));
  EXPECT_FALSE(qm_settings_save(&s, (dir / "missing/settings.txt").c_str()));
}

TEST(Settings, StepsByKey) {
  qm_settings_view v = fresh_view();
  // Language: backward from English is Swedish, forward from Swedish English.
  EXPECT_EQ(qm_settings_key_action(&v, QM_SETTINGS_LEFT), QM_SETTINGS_CHANGED);
  EXPECT_EQ(v.s.locale, QM_LOCALE_SV);
  EXPECT_EQ(qm_settings_key_action(&v, QM_SETTINGS_ACTIVATE), QM_SETTINGS_CHANGED);
  EXPECT_EQ(v.s.locale, QM_LOCALE_EN);
  EXPECT_EQ(qm_settings_key_action(&v, QM_SETTINGS_UP), QM_SETTINGS_NOTHING);
  EXPECT_EQ(v.row, 0);

  // Limits wrap both ways; a stored value off the list counts as position 0.
  v.row = 2;
  v.s.mobile_limit_mb = 10000;
  EXPECT_EQ(qm_settings_key_action(&v, QM_SETTINGS_RIGHT), QM_SETTINGS_CHANGED);
  EXPECT_EQ(v.s.mobile_limit_mb, 0u);
  EXPECT_EQ(qm_settings_key_action(&v, QM_SETTINGS_LEFT), QM_SETTINGS_CHANGED);
  EXPECT_EQ(v.s.mobile_limit_mb, 10000u);
  v.s.mobile_limit_mb = 300;
  qm_settings_key_action(&v, QM_SETTINGS_ACTIVATE);
  EXPECT_EQ(v.s.mobile_limit_mb, 100u);

  const struct {
    int32_t row, update, key, command;
  } table[] = {
      {1, 0, QM_SETTINGS_LEFT, QM_SETTINGS_NOTHING},
      {1, 0, QM_SETTINGS_RIGHT, QM_SETTINGS_NOTHING},
      {1, 0, QM_SETTINGS_ACTIVATE, QM_SETTINGS_SETUP_EXTENSION},
      {3, 0, QM_SETTINGS_LEFT, QM_SETTINGS_LOGIN_TOGGLED},
      {4, 0, QM_SETTINGS_RIGHT, QM_SETTINGS_CHANGED},
      {5, 0, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHANGED},
      {7, 0, QM_SETTINGS_LEFT, QM_SETTINGS_CHANGED},
      {8, 0, QM_SETTINGS_LEFT, QM_SETTINGS_NOTHING},
      {8, 0, QM_SETTINGS_ACTIVATE, QM_SETTINGS_OPEN_EXTENSION_PAGE},
      {6, 0, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHECK_UPDATE},
      {6, 1, QM_SETTINGS_ACTIVATE, QM_SETTINGS_NOTHING},
      {6, 2, QM_SETTINGS_ACTIVATE, QM_SETTINGS_NOTHING},
      {6, 3, QM_SETTINGS_ACTIVATE, QM_SETTINGS_NOTHING},
      {6, 4, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHECK_UPDATE},
      {6, 5, QM_SETTINGS_ACTIVATE, QM_SETTINGS_INSTALL_UPDATE},
      {6, 5, QM_SETTINGS_LEFT, QM_SETTINGS_OPEN_RELEASE},
      {6, 5, QM_SETTINGS_RIGHT, QM_SETTINGS_NOTHING},
      {6, 6, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHECK_UPDATE},
      {6, 7, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHECK_UPDATE},
      {6, 7, QM_SETTINGS_LEFT, QM_SETTINGS_NOTHING},
      {6, 8, QM_SETTINGS_ACTIVATE, QM_SETTINGS_NOTHING},
      {6, 9, QM_SETTINGS_ACTIVATE, QM_SETTINGS_INSTALL_UPDATE},
      {6, 9, QM_SETTINGS_LEFT, QM_SETTINGS_OPEN_RELEASE},
      {6, 10, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHECK_UPDATE},
      // Only root may install it: the release's page is all the row offers.
      {6, 11, QM_SETTINGS_ACTIVATE, QM_SETTINGS_OPEN_RELEASE},
      {6, 11, QM_SETTINGS_LEFT, QM_SETTINGS_OPEN_RELEASE},
      {6, 12, QM_SETTINGS_ACTIVATE, QM_SETTINGS_CHECK_UPDATE},
      {0, 0, 17, QM_SETTINGS_NOTHING},
  };
  for (const auto& t : table) {
    v.row = t.row;
    v.update = t.update;
    EXPECT_EQ(qm_settings_key_action(&v, t.key), t.command)
        << "row " << t.row << " update " << t.update << " key " << t.key;
  }
  v = fresh_view();
  v.row = 3;
  qm_settings_key_action(&v, QM_SETTINGS_RIGHT);
  EXPECT_TRUE(v.s.start_at_login);
  v.row = 8;
  EXPECT_EQ(qm_settings_key_action(&v, QM_SETTINGS_DOWN), QM_SETTINGS_NOTHING);
  EXPECT_EQ(v.row, 8);
}

TEST(Settings, StepsByClick) {
  qm_settings_view v = fresh_view();
  EXPECT_EQ(qm_settings_pointer(&v, 300, 620), QM_SETTINGS_OPEN_EXTENSION_PAGE);
  EXPECT_EQ(v.row, 8);
  EXPECT_EQ(qm_settings_pointer(&v, 300, 700), QM_SETTINGS_NOTHING);
  EXPECT_EQ(qm_settings_pointer(&v, 300, 155), QM_SETTINGS_NOTHING);
  EXPECT_EQ(v.row, 8);
  EXPECT_EQ(qm_settings_pointer(&v, 200, 160), QM_SETTINGS_CHANGED);
  EXPECT_EQ(v.s.locale, QM_LOCALE_SV);
  EXPECT_EQ(qm_settings_pointer(&v, 800, 160), QM_SETTINGS_CHANGED);
  EXPECT_EQ(v.s.locale, QM_LOCALE_EN);
  EXPECT_EQ(qm_settings_pointer(&v, 511, 160 + 2 * 58), QM_SETTINGS_CHANGED);  // left half
  EXPECT_EQ(v.s.mobile_limit_mb, 10000u);
  // The gap below a row belongs to that row.
  EXPECT_EQ(qm_settings_pointer(&v, 100, 156 + 58 + 55), QM_SETTINGS_SETUP_EXTENSION);
  EXPECT_EQ(v.row, 1);
  v.update = QM_UPDATE_UI_AVAILABLE;
  EXPECT_EQ(qm_settings_pointer(&v, 100, 520), QM_SETTINGS_OPEN_RELEASE);
  EXPECT_EQ(qm_settings_pointer(&v, 600, 520), QM_SETTINGS_INSTALL_UPDATE);
  v.update = QM_UPDATE_UI_IDLE;
  EXPECT_EQ(qm_settings_pointer(&v, 100, 520), QM_SETTINGS_CHECK_UPDATE);
  EXPECT_EQ(qm_settings_pointer(&v, 100, 677), QM_SETTINGS_OPEN_EXTENSION_PAGE);
}

TEST(Settings, ExtensionStatusLine) {
  const struct {
    const char* line;
    int32_t state;
  } cases[] = {
      {"{\"extension\": \"enabled\"}", 5},
      {"{\"schema_version\":1,\"extension\":\t\"awaiting_approval\",\"detail\":\"x\"}", 4},
      {"{\"extension\":\"missing\"}", 2},
      {"{\"extension\" :  \"failed\"}", 6},
      {"{\"extension\":\"reboot_required\"}", 7},
      {"{\"extension\": \"enabled \"}", 0},
      {"{\"extension\":\n\"enabled\"}", 0},
      {"{\"extension\"=\"enabled\"}", 0},
      {"{\"extension\":\"enabledx\"}", 0},
      {"{\"extension\":enabled}", 0},
      {"{\"extensions\":\"enabled\"}", 0},
      {"{\"state\":\"enabled\"}", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qm_extension_from_json(c.line), c.state) << c.line;
  EXPECT_EQ(qm_extension_from_json(nullptr), 0);
}

TEST(Settings, ExtensionStatusFromPythonJson) {
  const std::string py = "/usr/bin/python3";
  if (access(py.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << py;
  qmtest::RunResult r = qmtest::run(
      {py, "-c",
       "import json\n"
       "for v in ['enabled','awaiting_approval','missing','failed','reboot_required','other']:\n"
       "  print(json.dumps({'schema_version': 1, 'extension': v, 'pid': 7}))\n"
       "  print(json.dumps({'extension': v}, separators=(',', ':')))\n"
       "  print(json.dumps({'a': [1, 2], 'extension': v}, indent=None, separators=(', ', ' : ')))\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  const int expect[] = {5, 4, 2, 6, 7, 0};
  std::istringstream lines(r.out);
  std::string line;
  for (int i = 0; i < 18 && std::getline(lines, line); ++i)
    EXPECT_EQ(qm_extension_from_json(line.c_str()), expect[i / 3]) << line;
}

TEST(Settings, UpdateResult) {
  qm_settings_view v = fresh_view();
  const struct {
    int32_t status;
    const char* version;
    int32_t update;
    const char* shown;
  } cases[] = {
      {1, "1.0.7", 5, "1.0.7"},
      {0, "123456.0.999999", 4, "123456.0.999999"},
      {1, "1.0", 7, ""},
      {1, "1.0.7-beta", 7, ""},
      {1, "1234567.0.0", 7, ""},
      {1, "1..7", 7, ""},
      {1, "1.0.7.", 7, ""},
      {1, ".1.0", 7, ""},
      {0, nullptr, 7, ""},
      {2, "1.0.7", 6, ""},
      {3, "1.0.7", 7, ""},
      {4, nullptr, 7, ""},
  };
  for (const auto& c : cases) {
    snprintf(v.update_version, sizeof v.update_version, "%s", "old");
    qm_settings_update_result(&v, c.status, c.version);
    EXPECT_EQ(v.update, c.update) << (c.version ? c.version : "(null)");
    EXPECT_STREQ(v.update_version, c.shown);
  }
}

TEST(Settings, RowValuesAndEquality) {
  LocaleGuard en(0);
  qm_settings_view v = fresh_view();
  char buf[192];
  v.update = QM_UPDATE_UI_DOWNLOADING;
  v.install_received = 300;
  v.install_total = 1000;
  EXPECT_STREQ(qm_settings_row_value(&v, 6, buf, sizeof buf), "DOWNLOADING THE UPDATE... 30%");
  v.install_total = 0;
  EXPECT_STREQ(qm_settings_row_value(&v, 6, buf, sizeof buf), "PREPARING THE UPDATE...");
  v.install_total = 300;
  EXPECT_STREQ(qm_settings_row_value(&v, 6, buf, sizeof buf), "PREPARING THE UPDATE...");
  v.update = QM_UPDATE_UI_CURRENT;
  snprintf(v.update_version, sizeof v.update_version, "1.2.3");
  EXPECT_STREQ(qm_settings_row_value(&v, 6, buf, sizeof buf), "UP TO DATE (1.2.3)");
  v.update = 99;
  EXPECT_STREQ(qm_settings_row_value(&v, 6, buf, sizeof buf), "ENTER: CHECK NOW");
  v.extension = 12;
  EXPECT_STREQ(qm_settings_row_value(&v, 1, buf, sizeof buf), "STATUS UNKNOWN");
  v.s.locale = QM_LOCALE_FR;
  EXPECT_STREQ(qm_settings_row_value(&v, 0, buf, sizeof buf), "< Fran\xC3\xA7" "ais >");
  EXPECT_STREQ(qm_settings_row_value(&v, 2, buf, sizeof buf), "< NO LIMIT >");
  v.s.mobile_limit_mb = 250;
  EXPECT_STREQ(qm_settings_row_value(&v, 2, buf, sizeof buf), "< 250 MB >");
  {
    LocaleGuard de(1);
    v.s.keep_in_menu_bar = true;
    EXPECT_STRNE(qm_settings_row_value(&v, 4, buf, sizeof buf), "ON");  // translated
  }

  qm_settings_view a = fresh_view(), b = fresh_view();
  EXPECT_TRUE(qm_settings_view_equal(&a, &b));
  EXPECT_TRUE(qm_settings_view_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_settings_view_equal(&a, nullptr));
  b.install_received = 1;
  EXPECT_FALSE(qm_settings_view_equal(&a, &b));
  b = a;
  snprintf(b.status, sizeof b.status, "COULD NOT SAVE THE SETTINGS");
  EXPECT_FALSE(qm_settings_view_equal(&a, &b));
  b = a;
  b.s.check_at_launch = !b.s.check_at_launch;
  EXPECT_FALSE(qm_settings_view_equal(&a, &b));
}

TEST(Settings, RendersRowsAndButtons) {
  LocaleGuard en(0);
  auto f = std::make_unique<qm_frame>();
  qm_settings_view v = fresh_view();
  v.row = 6;
  v.update = QM_UPDATE_UI_AVAILABLE;
  snprintf(v.update_version, sizeof v.update_version, "2.0.1");
  auto texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_settings(fr, &v); });
  const qmui::DrawnText* t = qmui::find_text(texts, "LANGUAGE");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->x, 44);
  EXPECT_EQ(t->y, 168);
  EXPECT_EQ(t->scale, 2);
  t = qmui::find_text(texts, "< English >");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->x, 1000 - 12 * 11);
  EXPECT_EQ(t->rgb, QM_COLOR_ACCENT);
  t = qmui::find_text(texts, "2.0.1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->y, 156 + 58 * 6 + 38);
  t = qmui::find_text(texts, "INSTALL UPDATE");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->x, 524 + (472 - 12 * 14) / 2);
  EXPECT_EQ(qmui::find_text(texts, "ASKS QUAYMARTEN.COM FOR A NEW VERSION - A SIGNED UPDATE INSTALLS "
                                   "ONLY WHEN YOU PRESS ENTER"),
            nullptr);
  // Button faces: 4/17 of the colour over the panel.
  EXPECT_EQ(qmui::pixel(*f, 262, 156 + 58 * 6 + 10), 0x284266u);
  EXPECT_EQ(qmui::pixel(*f, 526, 156 + 58 * 6 + 10), 0x1E4D55u);
  // Focus: outer outline around row 6.
  EXPECT_EQ(qmui::pixel(*f, 26, 156 + 58 * 6 - 2), QM_COLOR_TEXT);
  EXPECT_EQ(qmui::pixel(*f, 30, 157), QM_COLOR_HEADER);
}

}  // namespace
