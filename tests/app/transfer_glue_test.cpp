// The download, upload and diagnose tab glue of the canvas, driven through the canvas's
// methods and view records: the mobile-data-off file, the folder chooser's background listings,
// the upload form's autosave, the diagnose start queue and log copy.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/canvas_fixture.h"  // tests/app
#include "app/transfer_glue.h"
#include "app/transfer_support.h"  // tests/app
#include "app/worker_support.h"    // tests/app
#include "common/owner_steps.h"
#include "common/support.h"
#include "ui/core/state_file.h"

using namespace qmtest;
using apptest::pump;

namespace {

std::string slurp(const std::string& path) { return read_file(path); }

ino_t inode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void switch_off(qm_gui_download& d, const char* name) {
  snprintf(d.mobile_off[d.mobile_off_count++], sizeof d.mobile_off[0], "%s", name);
  ++d.mobile_off_revision;
}

TEST(MobileOffFile, ParseTrimsSkipsAndTakesEight) {
  TempDir dir;
  std::string text = "en5\n en6 \n\n" + std::string(40, 'x') + "\n";
  for (int i = 1; i <= 8; ++i) text += qmtest::cat("p", std::to_string(i), "\n");
  write_file(dir / "m.txt", text);
  qm_gui_download v{};
  qm_mobile_off_read(&v, (dir / "m.txt").c_str());
  ASSERT_EQ(8u, v.mobile_off_count);
  const char* want[] = {"en5", "en6", "p1", "p2", "p3", "p4", "p5", "p6"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(want[i], v.mobile_off[i]);
  EXPECT_FALSE(v.mobile_off_skipped) << "skipped lines of these kinds are no news";

  // A carriage return before the line feed (a file saved by another editor) is trimmed like a
  // tab, and so is a byte-order mark before the first name: either would leave the phone
  // allowed.
  write_file(dir / "m.txt", "\xEF\xBB\xBF\ten7\r\n\tx\t\r\n\r\n");
  qm_mobile_off_read(&v, (dir / "m.txt").c_str());
  ASSERT_EQ(2u, v.mobile_off_count);
  EXPECT_STREQ("en7", v.mobile_off[0]);
  EXPECT_STREQ("x", v.mobile_off[1]);
  // A line that is not UTF-8 is skipped alone and noted: the phones around it stay off.
  write_file(dir / "m.txt", "ph0\n\xff\n en8\xff\ncut\xe2\x82\nph1\n");
  qm_mobile_off_read(&v, (dir / "m.txt").c_str());
  ASSERT_EQ(2u, v.mobile_off_count);
  EXPECT_STREQ("ph0", v.mobile_off[0]);
  EXPECT_STREQ("ph1", v.mobile_off[1]);
  EXPECT_TRUE(v.mobile_off_skipped);
  // Nor is a line with a NUL byte text: cut at it, it would name another phone.
  write_file(dir / "m.txt", std::string("ph2\nab\0cd\n", 10));
  qm_mobile_off_read(&v, (dir / "m.txt").c_str());
  ASSERT_EQ(1u, v.mobile_off_count);
  EXPECT_STREQ("ph2", v.mobile_off[0]);
  EXPECT_TRUE(v.mobile_off_skipped);
  qm_mobile_off_read(&v, (dir / "none.txt").c_str());
  EXPECT_EQ(0u, v.mobile_off_count);
  EXPECT_FALSE(v.mobile_off_skipped);
}

// 64 KiB of the file are read. The shapes of file past what the window takes: names past the
// 64 KiB, a name cut by that limit, names past the eighth. What is read counts, the tab notes a
// reading the limit cut short, and each save writes the list and then, byte for byte, the part
// of the file the list took nothing of: two changes in a row lose no name, nor does a save
// after the file was changed by hand.
constexpr size_t kCap = 64 * 1024;

std::string filler(size_t bytes) {  // lines too long to name a phone
  std::string out;
  while (out.size() < bytes) out += std::string(99, '#') + "\n";
  return out;
}

void allow(qm_gui_download& d, const char* name) {
  for (uint64_t i = 0; i < d.mobile_off_count; ++i) {
    if (strcmp(d.mobile_off[i], name) != 0) continue;
    for (uint64_t j = i; j + 1 < d.mobile_off_count; ++j)
      memcpy(d.mobile_off[j], d.mobile_off[j + 1], sizeof d.mobile_off[j]);
    memset(d.mobile_off[--d.mobile_off_count], 0, sizeof d.mobile_off[0]);
    ++d.mobile_off_revision;
    return;
  }
}

std::string names_of(const qm_gui_download& d) {
  std::string out;
  for (uint64_t i = 0; i < d.mobile_off_count; ++i) out += std::string(d.mobile_off[i]) + "\n";
  return out;
}

TEST(MobileOffFile, WhatIsNotReadIsKeptBySaving) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += qmtest::cat("n", std::to_string(i), "\n");
  std::string straddle = "ph0\n" + filler(kCap - 400);
  straddle += std::string(kCap - 2 - straddle.size(), '#') + "\nusb7\n" + filler(1000);
  struct Case {
    const char* name;
    std::string text;
    std::string read;  // the names taken, one a line
    bool cut;
    size_t rest;  // where the part the list took nothing of begins
  } const cases[] = {
      {"names past the cap", "ph0\nen5\n" + filler(70000) + "usb9\n", "ph0\nen5\n", true, 0},
      {"a name cut by the cap", straddle, "ph0\n", true, 0},
      {"ten names", ten, "n1\nn2\nn3\nn4\nn5\nn6\nn7\nn8\n", false, ten.find("n9")},
      {"full before the cap", ten + filler(70000), "n1\nn2\nn3\nn4\nn5\nn6\nn7\nn8\n", false,
       ten.find("n9")},
  };
  for (const Case& k : cases) {
    TempDir dir;
    const std::string path = dir / "m.txt";
    write_file(path, k.text);
    const size_t rest = k.cut ? k.text.rfind('\n', kCap - 1) + 1 : k.rest;
    const std::string unread = k.text.substr(rest);
    qm_gui_download v{};
    qm_mobile_off_file file;
    qm_mobile_off_read(&v, path.c_str(), &file);
    EXPECT_EQ(names_of(v), k.read) << k.name;
    EXPECT_EQ(v.mobile_off_cut, k.cut) << k.name;
    EXPECT_FALSE(v.mobile_off_skipped) << k.name;
    EXPECT_EQ(slurp(path), k.text) << k.name << ": reading changes nothing";

    allow(v, v.mobile_off[0]);
    switch_off(v, "new0");
    ASSERT_TRUE(qm_mobile_off_write(&v, path.c_str(), &file)) << k.name;
    EXPECT_EQ(slurp(path), names_of(v) + unread) << k.name;
    EXPECT_EQ(file.cut, k.cut) << k.name;
    allow(v, v.mobile_off[0]);
    ASSERT_TRUE(qm_mobile_off_write(&v, path.c_str(), &file)) << k.name;
    EXPECT_EQ(slurp(path), names_of(v) + unread) << k.name << ": a second save";

    // Changed by hand meanwhile: that file's own unread part follows the list.
    write_file(path, "ph1\n" + k.text);
    ASSERT_TRUE(qm_mobile_off_write(&v, path.c_str(), &file)) << k.name;
    const std::string by_hand = "ph1\n" + k.text;
    qm_gui_download fresh{};
    qm_mobile_off_file fresh_file;
    write_file(dir / "hand.txt", by_hand);
    qm_mobile_off_read(&fresh, (dir / "hand.txt").c_str(), &fresh_file);
    EXPECT_EQ(slurp(path), names_of(v) + by_hand.substr(fresh_file.rest)) << k.name;
  }
}

// Root's save of the list follows no user's link (nor root's own link in a user's folder, nor
// ".." after a user's link) into a folder of root's or a third user's.
TEST(MobileOffFile, RootsSaveIsLedIntoNoOtherOwnersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  TempDir dir;
  qmtest::OwnerSteps steps(dir / "steps");
  qm_gui_download v{};
  switch_off(v, "ph0");
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    qm_mobile_off_file file;
    EXPECT_FALSE(qm_mobile_off_write(&v, (c.folder + "/mobile-data-off.txt").c_str(), &file));
    EXPECT_NE(std::string(qm_state_file_why()).find(c.why), std::string::npos)
        << qm_state_file_why();
  }
  EXPECT_TRUE(steps.untouched());
}

class CanvasTransferTest : public CanvasTest {};

TEST_F(CanvasTransferTest, MobileOffWrittenAtNextRenderAndRetriedAfterAFailedWrite) {
  const std::string path = c().mobileOffPath();
  // Start-up reads and never rewrites, even a file in an odd form.
  canvas_.reset();
  write_file(path, " en5 \n\nen6\n");
  ino_t before = inode(path);
  canvas_ = Canvas::create(&host_, queue_);
  ASSERT_FALSE(c().failed);
  ASSERT_EQ(2u, c().download.mobile_off_count);
  c().renderFrame();
  EXPECT_EQ(before, inode(path));
  EXPECT_EQ(" en5 \n\nen6\n", slurp(path));

  switch_off(c().download, "usb0");
  c().renderFrame();
  EXPECT_EQ("en5\nen6\nusb0\n", slurp(path));

  // A directory in the file's place makes the write fail: the list stays unsaved, and the next
  // render after the obstacle is gone writes it.
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  switch_off(c().download, "usb1");
  c().renderFrame();
  EXPECT_NE(c().mobileOffSaved, c().download.mobile_off_revision);
  c().renderFrame();
  ASSERT_EQ(0, rmdir(path.c_str()));
  c().renderFrame();
  EXPECT_EQ("en5\nen6\nusb0\nusb1\n", slurp(path));
  EXPECT_EQ(c().mobileOffSaved, c().download.mobile_off_revision);
}

// A file with a line that is not UTF-8: the phone named before it stays off, start-up leaves
// the file as it is and the download tab notes the skipped line, until the user's next change
// of the list replaces the file.
TEST_F(CanvasTransferTest, MobileOffNotesASkippedLineUntilTheListIsSaved) {
  const std::string path = c().mobileOffPath();
  canvas_.reset();
  write_file(path, "ph0\n\xff\n");
  canvas_ = Canvas::create(&host_, queue_);
  ASSERT_FALSE(c().failed);
  EXPECT_TRUE(qm_gui_download_mobile_off(&c().download, "ph0"));
  EXPECT_TRUE(c().download.mobile_off_skipped);
  c().selectTab(QM_TAB_DOWNLOAD);
  c().renderFrame();
  EXPECT_EQ("ph0\n\xff\n", slurp(path));
  EXPECT_TRUE(c().download.mobile_off_skipped);
  switch_off(c().download, "usb1");
  c().renderFrame();
  EXPECT_EQ("ph0\nusb1\n", slurp(path));
  EXPECT_FALSE(c().download.mobile_off_skipped);
}

// A mobile-data-off.txt over 64 KiB: the phones named in its first 64 KiB stay off, the tab
// notes that the file was read in part, start-up leaves the file alone, and every change of the
// list keeps the unread part with its names.
TEST_F(CanvasTransferTest, MobileOffOverTheCapIsReadInPartAndKeptWhole) {
  const std::string path = c().mobileOffPath();
  const std::string text = "\xEF\xBB\xBFph0\r\nen5\n" + filler(70000) + "usb9\n";
  const std::string unread = text.substr(text.rfind('\n', kCap - 1) + 1);
  canvas_.reset();
  write_file(path, text);
  canvas_ = Canvas::create(&host_, queue_);
  ASSERT_FALSE(c().failed);
  EXPECT_TRUE(qm_gui_download_mobile_off(&c().download, "ph0"));
  EXPECT_TRUE(qm_gui_download_mobile_off(&c().download, "en5"));
  EXPECT_TRUE(c().download.mobile_off_cut);
  c().selectTab(QM_TAB_DOWNLOAD);
  c().renderFrame();
  EXPECT_EQ(slurp(path), text);

  switch_off(c().download, "usb1");
  c().renderFrame();
  EXPECT_EQ(slurp(path), "ph0\nen5\nusb1\n" + unread);
  EXPECT_TRUE(c().download.mobile_off_cut) << "the unread part is still there";
  allow(c().download, "ph0");
  c().renderFrame();
  EXPECT_EQ(slurp(path), "en5\nusb1\n" + unread);
  EXPECT_EQ(c().mobileOffSaved, c().download.mobile_off_revision);
}

// A mobile-data-off.txt kept as a symbolic link to a file of the user (as dotfile managers keep
// it) is read through the link, and a change replaces that file beside itself: the link stays,
// and a phone switched off stays off.
TEST_F(CanvasTransferTest, MobileOffReadAndWrittenThroughALinkToAFileOfTheUser) {
  const std::string path = c().mobileOffPath();
  TempDir dots;
  const std::string real = dots / "mobile-data-off.txt";
  write_file(real, "usb0\n");
  canvas_.reset();
  ASSERT_EQ(0, symlink(real.c_str(), path.c_str()));
  canvas_ = Canvas::create(&host_, queue_);
  ASSERT_FALSE(c().failed);
  ASSERT_EQ(1u, c().download.mobile_off_count);
  EXPECT_TRUE(qm_gui_download_mobile_off(&c().download, "usb0"));
  switch_off(c().download, "usb1");
  c().renderFrame();
  struct stat st{};
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("usb0\nusb1\n", slurp(real));
  EXPECT_EQ(c().mobileOffSaved, c().download.mobile_off_revision);

  // A link that leads nowhere is neither read nor replaced by a plain file.
  ASSERT_EQ(0, unlink(real.c_str()));
  qm_gui_download v{};
  qm_mobile_off_read(&v, path.c_str());
  EXPECT_EQ(0u, v.mobile_off_count);
  EXPECT_FALSE(qm_mobile_off_write(&c().download, path.c_str()));
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(0, access(real.c_str(), F_OK));
}

// A listing hook that holds every listing until the test opens its gate (by arrival order).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int opened = 0;
  static Gate& get() {
    static Gate g;
    return g;
  }
  static void hook(const char*) {
    Gate& g = get();
    std::unique_lock lock(g.mu);
    int me = ++g.arrived;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.opened >= me; });
  }
  void open_next() {
    std::lock_guard lock(mu);
    ++opened;
    cv.notify_all();
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
  void reset() {
    std::lock_guard lock(mu);
    arrived = opened = 0;
  }
};

class CanvasChooserTest : public CanvasTest {
 protected:
  void SetUp() override {
    Gate::get().reset();
    qm_app_set_listing_hook(Gate::hook);
    CanvasTest::SetUp();
    mkdir((dir_ / "a").c_str(), 0755);
    mkdir((dir_ / "b").c_str(), 0755);
    mkdir((dir_ / "a/early").c_str(), 0755);
    mkdir((dir_ / "b/inner").c_str(), 0755);
  }
  void TearDown() override {
    // Let every held listing go before the hook goes away.
    for (int i = 0; i < 16; ++i) Gate::get().open_next();
    pump(*queue_, [] { return false; }, 0.2);
    qm_app_set_listing_hook(nullptr);
    CanvasTest::TearDown();
  }
  // Lets the next held listing go and runs the main queue until the chooser has its listing,
  // or for half a second when `lands` is false (the result must be dropped).
  void release(bool lands) {
    Gate::get().open_next();
    bool listed = pump(*queue_, [&] { return !c().browser->scanning; }, lands ? 10 : 0.5);
    EXPECT_EQ(lands, listed);
  }
  std::vector<std::string> names() {
    std::vector<std::string> v;
    for (uint64_t i = 0; i < c().browser->count; ++i) v.push_back(c().browser->names[i]);
    return v;
  }
  TempDir dir_;
};

TEST_F(CanvasChooserTest, OvertakenListingIsDropped) {
  snprintf(c().download.destination, sizeof c().download.destination, "%s", (dir_ / "a").c_str());
  c().browseFolder();
  ASSERT_TRUE(c().browser->open);
  ASSERT_TRUE(c().browser->scanning);
  ASSERT_TRUE(Gate::get().wait_arrived(1));
  c().beginFolderScan();  // a newer listing of the same folder
  ASSERT_TRUE(Gate::get().wait_arrived(2));
  release(false);  // overtaken: dropped
  mkdir((dir_ / "a/late").c_str(), 0755);
  EXPECT_EQ(0u, c().browser->count);
  release(true);
  EXPECT_EQ((std::vector<std::string>{"early", "late"}), names());
}

TEST_F(CanvasChooserTest, ListingOfAnotherFolderOrAClosedChooserIsDropped) {
  snprintf(c().download.destination, sizeof c().download.destination, "%s", (dir_ / "a").c_str());
  c().browseFolder();
  ASSERT_TRUE(Gate::get().wait_arrived(1));
  // The user moved to another folder: the chooser asks for that listing itself.
  snprintf(c().browser->path, sizeof c().browser->path, "%s", (dir_ / "b").c_str());
  ++c().browser->generation;
  c().beginFolderScan();
  ASSERT_TRUE(Gate::get().wait_arrived(2));
  release(false);
  EXPECT_EQ(0u, c().browser->count);
  release(true);
  EXPECT_EQ((std::vector<std::string>{"inner"}), names());

  // Closed with Escape while a listing is held: answer 2, focus on the destination field, and
  // the late listing changes nothing.
  c().download.focus = QM_DL_FOCUS_START;
  c().browseFolder();
  ASSERT_TRUE(Gate::get().wait_arrived(3));
  qm_key_event esc{QM_KEY_ESCAPE, 0, {}};
  c().folderKey(esc);
  EXPECT_FALSE(c().browser->open);
  EXPECT_EQ(QM_DL_FOCUS_DESTINATION, c().download.focus);
  uint32_t renders = c().renders;
  Gate::get().open_next();
  pump(*queue_, [] { return false; }, 0.5);
  EXPECT_FALSE(c().browser->open);
  EXPECT_EQ(renders, c().renders);
}

TEST_F(CanvasChooserTest, OpensInDownloadsAndNeverDuringADownload) {
  setenv("XDG_DOWNLOAD_DIR", (dir_ / "b").c_str(), 1);
  c().download.destination[0] = 0;
  c().download.running = true;
  c().browseFolder();
  EXPECT_FALSE(c().browser->open);
  c().download.running = false;
  c().downloadCommand(QM_DL_BROWSE);
  EXPECT_TRUE(c().browser->open);
  EXPECT_FALSE(c().browserForUpload);
  EXPECT_EQ(dir_ / "b", std::string(c().browser->path));
  unsetenv("XDG_DOWNLOAD_DIR");
  release(true);
  EXPECT_EQ((std::vector<std::string>{"inner"}), names());
  // Choosing fills the destination and focuses it.
  c().folderResult(QM_FB_CHOSEN);
  EXPECT_EQ(dir_ / "b", std::string(c().download.destination));
  EXPECT_EQ(QM_DL_FOCUS_DESTINATION, c().download.focus);
}

// The chooser lists every name, but a name the forms refuse (a control byte) is never handed
// to them: Enter on it keeps the chooser open with the reason, and the form keeps what it had.
TEST_F(CanvasChooserTest, NamesTheFormsRefuseAreNeverDroppedSilently) {
  const std::string up = dir_ / "up";
  mkdir(up.c_str(), 0755);
  const std::vector<std::string> hostile = {"esc\x1b[31mred.txt", "new\nline.txt",
                                            "tab\tname.txt"};
  for (const std::string& n : hostile) write_file(up + "/" + n, "x");
  write_file(up + "/take.txt", "x");
  mkdir((up + "/sub\tdir").c_str(), 0755);
  snprintf(c().upload.source, sizeof c().upload.source, "%s", (up + "/take.txt").c_str());
  c().uploadCommand(QM_UP_CMD_BROWSE);
  ASSERT_TRUE(c().browserForUpload);
  release(true);
  ASSERT_EQ(names(), (std::vector<std::string>{"sub\tdir", hostile[0], hostile[1], hostile[2],
                                               "take.txt"}));
  c().upload.source[0] = 0;
  const qm_key_event enter{QM_KEY_RETURN, 0, {}};
  for (uint64_t i = 1; i <= 3; ++i) {
    c().browser->focus = QM_FB_FOCUS_LIST;
    c().browser->selected = i;
    c().folderKey(enter);
    EXPECT_TRUE(c().browser->open) << hostile[i - 1];
    EXPECT_STREQ(qm_fb_error_message(c().browser->error),
                 "THIS NAME HOLDS CONTROL CHARACTERS; RENAME IT TO USE IT");
    EXPECT_STREQ(c().upload.source, "");
  }
  // The folder is not entered (no listing is asked for), a plain file is taken.
  c().browser->selected = 0;
  c().folderKey({QM_KEY_RIGHT, 0, {}});
  EXPECT_FALSE(c().browser->scanning);
  EXPECT_EQ(std::string(c().browser->path), up);
  c().browser->selected = 4;
  c().folderKey(enter);
  EXPECT_FALSE(c().browser->open);
  EXPECT_EQ(up + "/take.txt", std::string(c().upload.source));

  // A choice the form cannot hold (one byte past its field) is reported, not dropped.
  c().uploadCommand(QM_UP_CMD_BROWSE);
  release(true);
  c().upload.message = nullptr;
  snprintf(c().browser->chosen, sizeof c().browser->chosen, "/%s", std::string(4095, 'a').c_str());
  c().browser->open = false;
  c().folderResult(QM_FB_CHOSEN);
  EXPECT_EQ(up + "/take.txt", std::string(c().upload.source));
  EXPECT_STREQ(c().upload.message, "THE PATH OF THIS FILE IS TOO LONG TO UPLOAD");
  EXPECT_EQ(c().upload.focus, QM_UP_BROWSE);

  // The download folder: a folder whose path holds a control byte is not handed over.
  snprintf(c().download.destination, sizeof c().download.destination, "%s", up.c_str());
  c().browseFolder();
  release(true);
  c().browser->focus = QM_FB_FOCUS_USE;
  snprintf(c().browser->path, sizeof c().browser->path, "%s", (up + "/sub\tdir").c_str());
  c().folderKey(enter);
  EXPECT_TRUE(c().browser->open);
  EXPECT_EQ(up, std::string(c().download.destination));
  snprintf(c().browser->path, sizeof c().browser->path, "%s", up.c_str());
  c().folderKey(enter);
  EXPECT_FALSE(c().browser->open);
  EXPECT_EQ(up, std::string(c().download.destination));
}

TEST_F(CanvasTransferTest, UploadFormSavedOnceAfterEditingAndNotForSourceOrKeys) {
  const std::string path = c().uploadPath();
  c().selectTab(QM_TAB_UPLOAD);
  c().renderFrame();
  EXPECT_NE(0, access(path.c_str(), F_OK));  // nothing changed since the load: no file
  c().upload.focus = QM_UP_BUCKET;
  ASSERT_TRUE(qm_gui_upload_edit(&c().upload));
  qm_gui_upload_text(&c().upload, "photos", 6);
  c().renderFrame();
  EXPECT_NE(0, access(path.c_str(), F_OK));
  qm_key_event ret{QM_KEY_RETURN, 0, {}};
  c().keyDown(ret);
  ASSERT_FALSE(c().upload.editing);
  ino_t saved = inode(path);
  ASSERT_NE(0u, saved);
  EXPECT_NE(std::string::npos, slurp(path).find("photos"));
  c().renderFrame();
  qm_gui_upload_set_source(&c().upload, "/tmp/some-file.bin");
  snprintf(c().upload.access, sizeof c().upload.access, "AKIAEXAMPLE");
  c().renderFrame();
  EXPECT_EQ(saved, inode(path));
}

// An upload.txt that is there but refused (over the 64 KiB read) is kept and the form says so;
// the first change of a field it holds replaces it and the note goes.
TEST_F(CanvasTransferTest, RefusedUploadFormIsKeptUntilTheFormChanges) {
  const std::string path = c().uploadPath();
  const std::string text = "bucket=kept\n" + std::string(70000, '#') + "\n";
  canvas_.reset();
  write_file(path, text);
  canvas_ = Canvas::create(&host_, queue_);
  ASSERT_FALSE(c().failed);
  EXPECT_EQ(c().upload.message, QM_TEXT_UPLOAD_UNREADABLE);
  c().selectTab(QM_TAB_UPLOAD);
  c().renderFrame();
  qm_gui_upload_set_source(&c().upload, "/tmp/some-file.bin");  // not kept in the file
  c().renderFrame();
  EXPECT_EQ(text, slurp(path));
  c().upload.focus = QM_UP_BUCKET;
  ASSERT_TRUE(qm_gui_upload_edit(&c().upload));
  qm_gui_upload_text(&c().upload, "photos", 6);
  qm_key_event ret{QM_KEY_RETURN, 0, {}};
  c().keyDown(ret);
  EXPECT_EQ("endpoint=\nregion=auto\nbucket=photos\nprofile=default\nlink=\n", slurp(path));
  EXPECT_EQ(c().upload.message, nullptr);
}

TEST_F(CanvasTransferTest, DiagnoseStartWaitsForTheUpdateCheckAndCopiesTheLog) {
  c().updateRunning = true;
  c().diagCommand(QM_DIAG_START);
  EXPECT_TRUE(c().diagQueued);
  EXPECT_EQ(nullptr, c().diagWorker);

  for (int i = 0; i < 70; ++i)
    qm_diag_log_append(&c().diag->report, (std::to_string(i) + std::string(100, 'z')).c_str());
  c().diagCommand(QM_DIAG_COPY_LOG);
  const std::string& text = host_.clipboard;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(64u, lines);
  EXPECT_NE(std::string::npos, text.find("69zzz"));
  EXPECT_EQ(std::string::npos, text.find(" 5zzz"));
}

TEST_F(CanvasTransferTest, NothingStartsWhileAnUpdateInstalls) {
  c().installing = true;
  snprintf(c().download.url, sizeof c().download.url, "https://127.0.0.1:9/x.iso");
  snprintf(c().download.destination, sizeof c().download.destination, "%s", state_.path().c_str());
  c().download.error = 5;
  c().downloadCommand(QM_DL_START);
  EXPECT_EQ(nullptr, c().worker);
  EXPECT_EQ(0, c().download.error);
  EXPECT_STREQ("STOPPING TRANSFERS BEFORE INSTALLING", c().settings.status);
  EXPECT_EQ(state_.path(), std::string(c().download.destination));  // not completed either
  c().uploadCommand(QM_UP_CMD_START);
  EXPECT_EQ(nullptr, c().upWorker);
  EXPECT_STREQ("STOPPING TRANSFERS BEFORE INSTALLING", c().upload.message);
  c().installing = false;
}

}  // namespace
