// Key, pointer and controller routing against the view records.
#include "canvas_fixture.h"

namespace {

// Centre of tab t in frame pixels (the window is 1040 x 760 points at scale 1 unless changed).
double tab_x(int t) { return 28 + 140 * t + 66; }

}  // namespace

TEST_F(CanvasTest, WindowKeys) {
  struct Case {
    const char* what;
    uint16_t key;
    uint32_t mods;
    int32_t tab_before, tab_after;
    int terminates, closes;
  } cases[] = {
      {"Ctrl+1", '1', QM_MOD_COMMAND, 3, 0, 0, 0},
      {"Ctrl+7", '7', QM_MOD_COMMAND, 0, 6, 0, 0},
      {"Ctrl+4 on tab 3 stays", '4', QM_MOD_COMMAND, 3, 3, 0, 0},
      {"Ctrl+8 is no tab", '8', QM_MOD_COMMAND, 2, 2, 0, 0},
      {"Ctrl+Tab", QM_KEY_TAB, QM_MOD_CONTROL | QM_MOD_COMMAND, 2, 3, 0, 0},
      {"Ctrl+Shift+Tab", QM_KEY_TAB, QM_MOD_CONTROL | QM_MOD_COMMAND | QM_MOD_SHIFT, 2, 1, 0, 0},
      {"Ctrl+back-tab", QM_KEY_BACKTAB, QM_MOD_CONTROL, 2, 1, 0, 0},
      {"Ctrl+Q", 'q', QM_MOD_COMMAND, 1, 1, 1, 0},
      {"Ctrl+Shift+Q", 'Q', QM_MOD_COMMAND | QM_MOD_SHIFT, 1, 1, 1, 0},
      {"Ctrl+W", 'w', QM_MOD_COMMAND, 5, 5, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c().selectTab(k.tab_before);
    c().ui.tabbar = false;
    host_.terminates = host_.closes = 0;
    key(k.key, k.mods);
    EXPECT_EQ(c().ui.tab, k.tab_after);
    EXPECT_EQ(host_.terminates, k.terminates);
    EXPECT_EQ(host_.closes, k.closes);
    if (k.key >= '1' && k.key <= '7') { EXPECT_TRUE(c().ui.tabbar); }
  }
}

// The header's notice that another version is installed: Ctrl+R or a click on it restarts the
// window; without it, or when it says the installation is gone, neither does anything.
TEST_F(CanvasTest, NoticeOfAnUpdateRestartsOnCtrlROrAClick) {
  struct Case {
    int32_t notice;
    int restarts;
  } cases[] = {{QM_NOTICE_NONE, 0}, {QM_NOTICE_UPDATED, 2}, {QM_NOTICE_REMOVED, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.notice);
    c().ui.notice = k.notice;
    host_.restarts = 0;
    key('r', QM_MOD_COMMAND);
    key('r', 0);  // no shortcut
    c().mouseDown(120, 67, 1);  // on the notice's band
    c().mouseUp();
    c().mouseDown(120, 40, 1);  // on the title above it
    c().mouseUp();
    EXPECT_EQ(host_.restarts, k.restarts);
  }
}

TEST_F(CanvasTest, TabBarFocus) {
  // On the tab bar: Left and Right move between tabs, Up is ignored, Down enters the content.
  c().selectTab(QM_TAB_UPLOAD);
  c().ui.tabbar = true;
  key(QM_KEY_RIGHT);
  EXPECT_EQ(c().ui.tab, QM_TAB_WLAN);
  key(QM_KEY_LEFT);
  key(QM_KEY_LEFT);
  EXPECT_EQ(c().ui.tab, QM_TAB_DOWNLOAD);
  key(QM_KEY_UP);
  EXPECT_TRUE(c().ui.tabbar);
  EXPECT_EQ(c().download.focus, QM_DL_FOCUS_LINK);
  key('x');
  EXPECT_TRUE(c().ui.tabbar) << "a letter on the tab bar is ignored";
  EXPECT_EQ(c().download.url[0], 0);
  key(QM_KEY_DOWN);
  EXPECT_FALSE(c().ui.tabbar);
  // Up with the focus on the first element goes back to the tab bar; deeper it moves inside.
  key(QM_KEY_DOWN);  // link -> destination
  ASSERT_NE(c().download.focus, QM_DL_FOCUS_LINK);
  key(QM_KEY_UP);
  EXPECT_FALSE(c().ui.tabbar);
  EXPECT_EQ(c().download.focus, QM_DL_FOCUS_LINK);
  key(QM_KEY_UP);
  EXPECT_TRUE(c().ui.tabbar);
  for (uint16_t enter : {QM_KEY_RETURN, QM_KEY_ENTER, QM_KEY_LINEFEED, QM_KEY_SPACE}) {
    c().ui.tabbar = true;
    key(enter);
    EXPECT_FALSE(c().ui.tabbar) << enter;
  }
}

TEST_F(CanvasTest, TypedTextReachesTheEditedFieldEvenFromTheTabBar) {
  c().selectTab(QM_TAB_DOWNLOAD);
  c().ui.tabbar = false;
  key(QM_KEY_RETURN);
  ASSERT_TRUE(c().download.editing);
  c().ui.tabbar = true;  // focus on the tab bar while the field edits: modal
  key('h', 0, "h");
  key('i', 0, "i");
  EXPECT_STREQ(c().download.url, "hi");
  EXPECT_EQ(c().ui.tab, QM_TAB_DOWNLOAD);
  key(QM_KEY_DELETE);
  EXPECT_STREQ(c().download.url, "h");
  key(QM_KEY_LEFT);  // ignored while editing
  EXPECT_STREQ(c().download.url, "h");
  host_.clipboard = "ttps://example.test/f";
  key('v', QM_MOD_COMMAND);
  EXPECT_STREQ(c().download.url, "https://example.test/f");
  key('a', QM_MOD_COMMAND);
  EXPECT_TRUE(c().download.selection_all);
  key(QM_KEY_ESCAPE);
  EXPECT_FALSE(c().download.editing);
}

TEST_F(CanvasTest, MonitorKeys) {
  c().ui.tabbar = false;
  key('d');
  EXPECT_EQ(c().ui.tab, QM_TAB_DOWNLOAD);
  c().selectTab(QM_TAB_MONITOR);
  c().ui.tabbar = false;
  key(QM_KEY_TAB);
  EXPECT_EQ(c().ui.tab, QM_TAB_DOWNLOAD);
  c().selectTab(QM_TAB_MONITOR);
  c().ui.tabbar = false;
  int unhandled = host_.unhandled;
  key('x');
  key('d', QM_MOD_OPTION);
  EXPECT_EQ(host_.unhandled, unhandled + 2);
  EXPECT_EQ(c().ui.tab, QM_TAB_MONITOR);
}

TEST_F(CanvasTest, PressesMarginsAndTabs) {
  host_.width = 1300;  // picture at x 130 to 1169
  c().mouseDown(100, 120, 1);
  EXPECT_FALSE(c().pressPending) << "margin";
  EXPECT_EQ(c().ui.tab, QM_TAB_MONITOR);
  c().mouseDown(130 + tab_x(4), 120, 1);
  EXPECT_EQ(c().ui.tab, QM_TAB_TRAFFIC);
  EXPECT_TRUE(c().ui.tabbar);
  c().mouseDown(1169.5, 759.5, 2);  // the last device pixel
  EXPECT_TRUE(c().pressPending);
  EXPECT_EQ(c().pressX, 1039);
  EXPECT_EQ(c().pressY, 759);
  EXPECT_EQ(c().pressClicks, 2);
  EXPECT_FALSE(c().ui.tabbar);
  c().mouseUp();
  EXPECT_FALSE(c().pressPending);
  host_.width = 0;  // unusable geometry
  c().mouseDown(10, 10, 1);
  EXPECT_FALSE(c().pressPending);
}

TEST_F(CanvasTest, PressReleaseClicksAndDragsScroll) {
  c().selectTab(QM_TAB_DOWNLOAD);
  // The link field at (28..1012, 174..210): a click starts editing on release.
  c().mouseDown(100, 190, 1);
  EXPECT_FALSE(c().download.editing) << "nothing happens before the release";
  c().mouseDragged(3, 3);  // 6 points: still a click
  c().mouseUp();
  EXPECT_TRUE(c().download.editing);
  key(QM_KEY_ESCAPE);
  c().mouseDown(100, 190, 1);
  c().mouseDragged(3, 3.5);  // 6.5 points: a drag
  c().mouseUp();
  EXPECT_FALSE(c().download.editing);

  c().selectTab(QM_TAB_TRAFFIC);
  c().traffic->count = 40;
  c().traffic->scroll = 5;
  c().mouseDown(500, 400, 1);
  c().mouseDragged(0, 30);  // 24 points make one row; 6 stay for the next step
  EXPECT_EQ(c().traffic->scroll, 4u);
  EXPECT_DOUBLE_EQ(c().dragRemainder, 6);
  EXPECT_FALSE(c().pressPending);
  c().mouseDragged(0, 18);
  EXPECT_EQ(c().traffic->scroll, 3u);
  c().mouseUp();
  EXPECT_EQ(c().dragRemainder, 0);
}

TEST_F(CanvasTest, WheelStepsOneRowAndZeroScrollsDown) {
  c().selectTab(QM_TAB_TRAFFIC);
  c().traffic->count = 40;
  c().scrollWheel(0);
  EXPECT_EQ(c().traffic->scroll, 1u);
  c().scrollWheel(-7.5);
  EXPECT_EQ(c().traffic->scroll, 2u);
  c().scrollWheel(0.1);
  EXPECT_EQ(c().traffic->scroll, 1u);
  c().selectTab(QM_TAB_SETTINGS);
  int32_t row = c().settings.row;
  c().scrollWheel(-1);
  EXPECT_EQ(c().settings.row, row) << "the settings tab does not scroll";
}

TEST_F(CanvasTest, KeyboardOverlayTakesPressesOnItsPanel) {
  c().selectTab(QM_TAB_DOWNLOAD);
  c().ui.tabbar = false;
  key(QM_KEY_RETURN);
  c().controllerButton(QM_PAD_Y);
  ASSERT_TRUE(c().osk.open);
  c().mouseDown(50, 739, 1);  // inside the panel, between keys or on one: spent either way
  EXPECT_FALSE(c().pressPending);
  EXPECT_EQ(c().ui.tab, QM_TAB_DOWNLOAD);
  c().mouseDown(tab_x(5), 120, 1);  // above the panel: the tab bar takes it
  EXPECT_EQ(c().ui.tab, QM_TAB_DIAGNOSE);
}

TEST_F(CanvasTest, ControllerButtons) {
  c().selectTab(QM_TAB_DOWNLOAD);
  c().ui.tabbar = true;
  c().controllerButton(QM_PAD_A);  // Return: into the content
  EXPECT_FALSE(c().ui.tabbar);
  c().controllerButton(QM_PAD_A);  // Return on the link field: edit, and the keyboard opens
  EXPECT_TRUE(c().download.editing);
  EXPECT_TRUE(c().osk.open);
  c().controllerButton(QM_PAD_A);  // types the focused key
  EXPECT_EQ(strlen(c().download.url), 1u);
  c().controllerButton(QM_PAD_X);  // Delete
  EXPECT_EQ(strlen(c().download.url), 0u);
  c().controllerButton(QM_PAD_Y);  // hides the keyboard, the field still edits
  EXPECT_FALSE(c().osk.open);
  EXPECT_TRUE(c().download.editing);
  c().controllerButton(QM_PAD_Y);  // brings it back
  EXPECT_TRUE(c().osk.open);
  c().controllerButton(QM_PAD_B);  // closes it and sends Return
  EXPECT_FALSE(c().osk.open);
  // Overlay closed, not editing: B does nothing on the download tab (never a cancel).
  c().download.editing = false;
  c().download.running = true;
  qm_gui_download before = c().download;
  c().controllerButton(QM_PAD_B);
  EXPECT_TRUE(qm_gui_download_equal(&before, &c().download));
  EXPECT_TRUE(c().download.running);
  // Shoulders change tabs; on another tab B is Escape.
  c().controllerButton(QM_PAD_RIGHT_SHOULDER);
  EXPECT_EQ(c().ui.tab, QM_TAB_UPLOAD);
  c().controllerButton(QM_PAD_LEFT_SHOULDER);
  c().controllerButton(QM_PAD_LEFT_SHOULDER);
  EXPECT_EQ(c().ui.tab, QM_TAB_MONITOR);
  c().selectTab(QM_TAB_SETTINGS);
  c().ui.tabbar = false;
  c().controllerButton(QM_PAD_DOWN);
  EXPECT_EQ(c().settings.row, 1);
  c().controllerButton(QM_PAD_UP);
  c().controllerButton(QM_PAD_UP);  // content at its top: back to the tab bar
  EXPECT_TRUE(c().ui.tabbar);
}
