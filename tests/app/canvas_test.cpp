// The canvas's render decision, tick and close protocol against a fake window.
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "app/shell_files.h"
#include "canvas_fixture.h"
#include "platform/png.h"

namespace {

// One tick without touching the system's counters: the same quiet snapshot, one interval later.
void quiet_tick(Canvas& c) {
  // The old end becomes the new start, so each interval is exactly 250 ms and leaves no gap: the
  // first tick after quiet_start covers 1.00 s to 1.25 s.
  c.snapshot.start_ns = c.snapshot.end_ns;
  c.snapshot.end_ns += 250000000ull;
  // The sample enters the speed history before the render that is to judge it. Calling refresh()
  // instead would read live counters, and real traffic could break the quiet run.
  qm_speed_push(&c.ui.speed, &c.snapshot);
  c.renderFrame();
}

void quiet_start(Canvas& c) {
  // Clears whatever traffic the canvas sampled at creation, so all the ticks that follow carry
  // identical zero counters.
  memset(&c.snapshot, 0, sizeof c.snapshot);
  c.snapshot.end_ns = 1000000000ull;
  c.renderFrame();
}

}  // namespace

// Creating the canvas already takes one sample, renders once and asks for one display. The other
// tests therefore compare with saved counts instead of expecting to start from zero.
TEST_F(CanvasTest, ConstructionRendersOnceAndStartsOnTheTabBar) {
  EXPECT_EQ(c().renders, 1u);
  EXPECT_EQ(c().samples, 1u);
  EXPECT_EQ(c().frameHash(), qm_frame_hash(c().frame, sizeof(qm_frame)));
  EXPECT_EQ(host_.displays, 1);
  EXPECT_TRUE(c().ui.tabbar);
  EXPECT_EQ(c().ui.tab, QM_TAB_MONITOR);
}

// A tab other than the monitor renders on the switch and then skips both requests, since nothing
// it shows has changed. The monitor draws for both, even though no new sample arrived between
// them.
TEST_F(CanvasTest, OtherTabsDrawOnceForTwoRequestsTheMonitorDrawsBoth) {
  for (int32_t tab = 1; tab < QM_TAB_COUNT; ++tab) {
    SCOPED_TRACE(tab);
    c().selectTab(tab);
    uint32_t after_switch = c().renders;
    c().renderFrame();
    c().renderFrame();
    EXPECT_EQ(c().renders, after_switch) << "an unchanged tab draws again";
  }
  c().selectTab(QM_TAB_MONITOR);
  uint32_t r = c().renders;
  c().renderFrame();
  c().renderFrame();
  EXPECT_EQ(c().renders, r + 2);
}

// Going back to a tab whose content is unchanged still needs a render, because the picture holds
// the tab shown in between. rasterTab records which tab was drawn last.
TEST_F(CanvasTest, SwitchingTabsAlwaysDraws) {
  c().selectTab(QM_TAB_SETTINGS);
  c().selectTab(QM_TAB_DIAGNOSE);
  uint32_t r = c().renders;
  c().selectTab(QM_TAB_SETTINGS);
  EXPECT_EQ(c().renders, r + 1);
  EXPECT_EQ(c().rasterTab, QM_TAB_SETTINGS);
}

// At 250 ms a sample, the 240 quiet samples stand for one minute. The first 239 draw and the 240th
// does not, which is why the total stays at before + 239.
TEST_F(CanvasTest, MonitorStopsAfter240QuietSamplesAndAnOverlayWithNothingToEditStaysShut) {
  quiet_start(c());
  uint32_t before = c().renders;
  for (int i = 0; i < 239; ++i) quiet_tick(c());
  EXPECT_EQ(c().renders, before + 239) << "every sample up to the 239th draws";
  quiet_tick(c());  // the 240th unchanged sample
  uint32_t stopped = c().renders;
  EXPECT_EQ(stopped, before + 239);
  // Neither a further quiet sample nor a bare render request may wake the monitor again.
  quiet_tick(c());
  c().renderFrame();
  EXPECT_EQ(c().renders, stopped);
  // The overlay only stays open while something is edited; a render closes it otherwise.
  qm_osk_open(&c().osk);
  quiet_tick(c());
  EXPECT_FALSE(c().osk.open);
  EXPECT_EQ(c().renders, stopped) << "the closed overlay gives no reason to draw";
}

TEST_F(CanvasTest, KeyboardOverlayOpensOnlyWhileEditingAndItsChangesDraw) {
  c().selectTab(QM_TAB_DOWNLOAD);
  // The canvas starts with the focus on the tab bar; clearing this lets Return reach the page
  // below it.
  c().ui.tabbar = false;
  key(QM_KEY_RETURN);  // focus 0 is the link field: Return starts editing
  ASSERT_TRUE(c().download.editing);
  c().controllerButton(QM_PAD_Y);
  ASSERT_TRUE(c().osk.open);
  uint32_t r = c().renders;
  c().renderFrame();
  EXPECT_EQ(c().renders, r) << "the download tab with nothing changed";
  c().controllerButton(QM_PAD_RIGHT);  // moves the overlay's focus
  EXPECT_EQ(c().renders, r + 1);
  c().controllerButton(QM_PAD_A);  // types the focused key into the field
  EXPECT_TRUE(c().osk.open);
  // Checks only that something was typed, so the test does not depend on the overlay's key layout.
  EXPECT_NE(c().download.url[0], 0);
}

// refresh() has to look at visibility before it samples, as a hidden window must advance neither
// counter. Once shown again, the next tick samples as usual.
TEST_F(CanvasTest, TickWhileHiddenChangesNothing) {
  host_.shown = false;
  uint32_t samples = c().samples, renders = c().renders;
  c().refresh();
  EXPECT_EQ(c().samples, samples);
  EXPECT_EQ(c().renders, renders);
  host_.shown = true;
  c().refresh();
  EXPECT_EQ(c().samples, samples + 1);
}

TEST_F(CanvasTest, UnchangedPictureCausesNoRedisplay) {
  int d = host_.displays;
  c().selectTab(QM_TAB_SETTINGS);
  EXPECT_EQ(host_.displays, d + 1);
  // Force a redraw of the same picture: drawn, hashed, not presented again.
  c().hasRasterTab = false;
  uint32_t r = c().renders;
  c().renderFrame();
  EXPECT_EQ(c().renders, r + 1);
  EXPECT_EQ(host_.displays, d + 1);
}

// With no worker to wait for, the close stops the loop within the call and a quit is answered at
// once, so the queue needs no draining here.
TEST_F(CanvasTest, CloseWithoutWorkersStopsTheLoopQuitAnswersNow) {
  EXPECT_TRUE(c().requestClose());
  EXPECT_EQ(host_.stops, 1);
  EXPECT_EQ(c().shouldTerminate(), qm_terminate_reply::now);
  // Installing outranks a close that was already accepted: both requests are refused and the loop
  // is not stopped a second time.
  c().installing = true;
  EXPECT_FALSE(c().requestClose());
  EXPECT_EQ(c().shouldTerminate(), qm_terminate_reply::cancel);
  EXPECT_EQ(host_.stops, 1);
}

TEST_F(CanvasTest, LateWorkerNewsFindsNoCanvas) {
  // Leaves the queue empty, so the count of 1 below can only be the worker's message.
  queue_->drain();  // the route monitor's first report
  // The local variable keeps the context alive after the canvas is gone, as the thunk is given
  // only a raw pointer.
  auto notify = c().makeNotify(0);
  Canvas::notifyThunk(notify.get());
  canvas_.reset();  // the canvas goes before its news is handled
  // The task was queued while the canvas lived and runs after its release, so it must check that
  // the canvas still exists before using it.
  EXPECT_EQ(queue_->drain(), 1u);  // runs and does nothing
}

TEST(StateDir, EnvironmentRule) {
  const char* old_home = getenv("HOME");
  // Copied right away, because the setenv calls below may invalidate the pointer getenv returned.
  std::string home = old_home ? old_home : "";
  // Both XDG variables would take precedence over the defaults under HOME that are checked here.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/someone", 1);
  setenv("QUAYMARTEN_STATE_DIR", "", 1);
  EXPECT_EQ(qm_state_dir(), "/home/someone/.local/state/quaymarten");
  EXPECT_EQ(qm_config_dir(), "/home/someone/.config/quaymarten");
  setenv("QUAYMARTEN_STATE_DIR", "/tmp/x/state", 1);
  EXPECT_EQ(qm_state_dir(), "/tmp/x/state") << "used unchanged, nothing appended";
  EXPECT_EQ(qm_config_dir(), "/tmp/x/state") << "one folder for both";
  qmtest::TempDir dir;
  setenv("QUAYMARTEN_STATE_DIR", (dir / "a/b").c_str(), 1);
  EXPECT_EQ(qm_state_path("settings.txt"), dir / "a/b/settings.txt");
  EXPECT_TRUE(qmtest::dir_entries(dir / "a").count("b")) << "the path lookup creates the folder";
  unsetenv("QUAYMARTEN_STATE_DIR");
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(qm_config_path("upload.txt"), dir / ".config/quaymarten/upload.txt");
  EXPECT_EQ(qmtest::dir_entries(dir / ".config"), std::set<std::string>{"quaymarten"});
  // Library is where macOS keeps such files; on this platform the lookup must not create it.
  EXPECT_FALSE(qmtest::dir_entries(dir.path()).count("Library"));
  setenv("HOME", home.c_str(), 1);
}

TEST(Logo, SizesAndStraightAlpha) {
  qmtest::TempDir dir;
  struct Case {
    uint32_t w, h;
    bool ok;
  } cases[] = {{1, 1, true}, {72, 64, true}, {4096, 1, true}, {4097, 1, false}, {1, 4097, false}};
  // The limit is 4096 pixels a side, checked on each axis: 4096 x 1 loads, while 4097 x 1 and 1 x
  // 4097 are refused although they hold few pixels.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    std::vector<uint8_t> px(size_t{k.w} * k.h * 4, 0);
    px[0] = 128;  // a half-transparent pixel of straight colour 128
    px[3] = 128;
    std::string path = dir / "logo.png";
    ASSERT_TRUE(qm_png_write_rgba(path.c_str(), px.data(), k.w, k.h, size_t{k.w} * 4));
    // Starting from 7 shows that a refused picture sets both sizes to 0 and does not just leave
    // them alone.
    uint32_t w = 7, h = 7;
    qm_logo* logo = qm_load_logo_from(path.c_str(), &w, &h);
    EXPECT_EQ(logo != nullptr, k.ok);
    if (logo) {
      EXPECT_EQ(w, k.w);
      EXPECT_EQ(h, k.h);
      // Premultiplied colour would come back as about 64 (128 x 128 / 255), so 128 shows that the
      // alpha was kept apart.
      EXPECT_EQ(logo[0], 128);
      EXPECT_EQ(logo[3], 128);
    } else {
      EXPECT_EQ(w, 0u);
      EXPECT_EQ(h, 0u);
    }
    free(logo);
  }
  uint32_t w = 1, h = 1;
  EXPECT_EQ(qm_load_logo_from((dir / "missing.png").c_str(), &w, &h), nullptr);
  EXPECT_EQ(w + h, 0u);
  // The signature is right and the rest is junk, so the loader has to fail after the signature
  // check.
  qmtest::write_file(dir / "bad.png", "\x89PNG\r\n\x1a\nnot really");
  EXPECT_EQ(qm_load_logo_from((dir / "bad.png").c_str(), &w, &h), nullptr);
}

TEST(Png, FrameRoundTrip) {
  qmtest::TempDir dir;
  auto* frame = static_cast<qm_frame*>(calloc(1, sizeof(qm_frame)));
  ASSERT_NE(frame, nullptr);
  // A row is 1040 x 4 = 4160 bytes, which is no multiple of 251. The second row therefore starts
  // at 144, not 0, and swapped or shifted rows would show in the comparison.
  for (size_t i = 0; i < sizeof(qm_frame); ++i) frame->px[i] = static_cast<uint8_t>(i % 251);
  // Each fourth byte is alpha. Making it opaque lets the bytes be compared exactly, whatever the
  // writer does with transparency.
  for (size_t i = 3; i < sizeof(qm_frame); i += 4) frame->px[i] = 255;
  std::string path = dir / "f.png";
  ASSERT_TRUE(qm_write_png(path.c_str(), frame));
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(qm_png_read_rgba(path.c_str(), 4096, &px, &w, &h));
  EXPECT_EQ(w, 1040u);
  EXPECT_EQ(h, 760u);
  EXPECT_EQ(memcmp(px.data(), frame->px, sizeof(qm_frame)), 0);
  EXPECT_FALSE(qm_write_png((dir / "no/such/dir/f.png").c_str(), frame));
  free(frame);
}

// A picture written through a symbolic link lands in the file the link leads to (made there
// when absent, relative links and chains included) and the link stays. A device node, a FIFO
// or a folder at the path is refused and left as it was; no temporary file stays behind.
TEST(Png, WritesThroughLinksAndLeavesDevicesAlone) {
  qmtest::TempDir dir, other;
  auto* frame = static_cast<qm_frame*>(calloc(1, sizeof(qm_frame)));
  ASSERT_NE(frame, nullptr);
  for (size_t i = 3; i < sizeof(qm_frame); i += 4) frame->px[i] = 255;
  auto is_png = [](const std::string& p) {
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    return qm_png_read_rgba(p.c_str(), 4096, &px, &w, &h) && w == 1040 && h == 760;
  };
  // lstat describes the link itself; stat would follow it and report the file behind it.
  auto is_link = [](const std::string& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // To a file not there yet, through a relative link and a chain of two.
  ASSERT_EQ(symlink((other / "shot.png").c_str(), (dir / "abs.png").c_str()), 0);
  // A relative target is resolved from the folder holding the link, not from the working
  // directory, so rel.png leads to abs.png and on to a file in the other folder.
  ASSERT_EQ(symlink("abs.png", (dir / "rel.png").c_str()), 0);
  ASSERT_TRUE(qm_write_png((dir / "rel.png").c_str(), frame));
  EXPECT_TRUE(is_link(dir / "rel.png"));
  EXPECT_TRUE(is_link(dir / "abs.png"));
  EXPECT_TRUE(is_png(other / "shot.png"));
  // To a file that is there: replaced, the link kept.
  qmtest::write_file(other / "old.png", "not a picture");
  ASSERT_EQ(symlink((other / "old.png").c_str(), (dir / "old.png").c_str()), 0);
  ASSERT_TRUE(qm_write_png((dir / "old.png").c_str(), frame));
  EXPECT_TRUE(is_link(dir / "old.png"));
  EXPECT_TRUE(is_png(other / "old.png"));
  // The exact listing also shows that no temporary file was left beside the targets, which is
  // where a replacing write might put one.
  EXPECT_EQ(qmtest::dir_entries(other.path()), (std::set<std::string>{"old.png", "shot.png"}));

  // Refused: a FIFO, a folder, a character device (made here, where root may), and links to
  // each of them or round in a circle.
  std::vector<std::string> refused = {dir / "fifo", dir / "folder"};
  ASSERT_EQ(mkfifo(refused[0].c_str(), 0600), 0);
  ASSERT_EQ(mkdir(refused[1].c_str(), 0700), 0);
  // Making a device node usually needs root. Where that fails the case is left out and the rest
  // still runs.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    refused.push_back(dir / "null");
  // The old size is saved in n because the loop appends to the same vector; testing against size()
  // would go on making links to links without end.
  for (size_t i = 0, n = refused.size(); i < n; ++i) {
    const std::string link = refused[i] + ".link";
    ASSERT_EQ(symlink(refused[i].c_str(), link.c_str()), 0);
    refused.push_back(link);
  }
  ASSERT_EQ(symlink("round-b", (dir / "round-a").c_str()), 0);
  ASSERT_EQ(symlink("round-a", (dir / "round-b").c_str()), 0);
  refused.push_back(dir / "round-a");
  const std::set<std::string> before = qmtest::dir_entries(dir.path());
  for (const std::string& p : refused) {
    struct stat was{}, now{};
    ASSERT_EQ(lstat(p.c_str(), &was), 0) << p;
    // The refusal must come without a plain blocking open, since opening a FIFO for writing waits
    // for a reader and none exists here.
    EXPECT_FALSE(qm_write_png(p.c_str(), frame)) << p;
    ASSERT_EQ(lstat(p.c_str(), &now), 0) << p;
    EXPECT_EQ(now.st_mode, was.st_mode) << p;
    // The same inode shows that the entry was not replaced by a new one of the same kind.
    EXPECT_EQ(now.st_ino, was.st_ino) << p;
  }
  EXPECT_EQ(qmtest::dir_entries(dir.path()), before);
  free(frame);
}

TEST_F(CanvasTest, LastDrawnCopiesOfSecretsGoWithTheirTab) {
  c().selectTab(QM_TAB_UPLOAD);
  snprintf(c().upload.access, sizeof c().upload.access, "AKIDEXAMPLE");
  snprintf(c().upload.secret, sizeof c().upload.secret, "wJalrXUtnFEMI");
  c().renderFrame();
  EXPECT_STREQ(c().rasterUpload.secret, "wJalrXUtnFEMI");
  // Leaving the tab must clear the copy kept from the last render, or the keys would stay in
  // memory for as long as other tabs are shown.
  c().selectTab(QM_TAB_MONITOR);
  EXPECT_EQ(c().rasterUpload.secret[0], 0);
  EXPECT_EQ(c().rasterUpload.access[0], 0);
  c().selectTab(QM_TAB_WLAN);
  snprintf(c().wlan.password, sizeof c().wlan.password, "hunter22");
  c().wlan.form = 1;
  c().renderFrame();
  EXPECT_STREQ(c().rasterWlan.password, "hunter22");
  c().selectTab(QM_TAB_SETTINGS);
  EXPECT_EQ(c().rasterWlan.password[0], 0);
  qm_gui_upload_wipe_keys(&c().upload);
  qm_wlan_wipe_form(&c().wlan);
}

TEST(TaskQueues, PoolAndSerialQueueRunEverythingBeforeTheyGo) {
  // Atomic because three pool threads add to it at once. The vector below needs no lock: one
  // serial queue appends to it, and it is read only after that queue is gone.
  std::atomic<int> ran{0};
  std::vector<int> order;
  {
    // Both queues live in the inner block and must finish their tasks before it ends. The tasks
    // refer to locals declared outside it, which outlive them.
    TaskPool pool(3);
    SerialQueue serial;
    for (int i = 0; i < 50; ++i) {
      pool.post([&] { ran.fetch_add(1); });
      serial.post([&order, i] { order.push_back(i); });
    }
  }
  EXPECT_EQ(ran.load(), 50);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}
