// SDL events as the canvas sees them: key records, the wheel, and buttons of a virtual game
// controller, routed into a canvas.
#include <SDL2/SDL.h>

#include "app/sdl_input.h"
#include "canvas_fixture.h"

namespace {

// Tests the path from SDL events to canvas input at two levels. The plain tests hand single values
// to the conversion functions and compare the records, deltas or button codes that come back. The
// fixture tests push events into SDL's own queue, or set buttons on a virtual pad, and pump() then
// drains the queue into a live canvas. Canvas state reflects the queued input only after pump()
// has run, so each check on routed input follows a pump.
SDL_KeyboardEvent key_event(SDL_Keycode sym, uint16_t mod) {
  SDL_KeyboardEvent k{};
  k.type = SDL_KEYDOWN;
  k.state = SDL_PRESSED;
  k.keysym.sym = sym;
  k.keysym.mod = mod;
  return k;
}

// SDL comes up before the canvas and goes down after it, so the canvas never outlives the event
// system that feeds it.
class SdlCanvas : public CanvasTest {
 protected:
  void SetUp() override {
    // SDL reads this hint when the joystick subsystem starts, so it has to be set before SDL_Init.
    SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "0");
    ASSERT_EQ(0, SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER)) << SDL_GetError();
    CanvasTest::SetUp();
  }
  void TearDown() override {
    CanvasTest::TearDown();
    SDL_Quit();
  }
  // Routes every queued event to the canvas.
  void pump() {
    // A virtual button's value becomes a queued event only when the joysticks are updated, so this
    // comes before the queue is drained.
    SDL_GameControllerUpdate();
    SDL_Event e;
    while (SDL_PollEvent(&e)) qm_sdl_route_event(&c(), e);
  }
};

}  // namespace

TEST(SdlKeys, RecordTable) {
  using kind = qm_sdl_key_kind;
  // For text_follows and none the record's key stays 0, but the modifiers are still reported: a
  // lone Shift expects none, 0 and QM_MOD_SHIFT.
  struct Case {
    const char* what;
    SDL_Keycode sym;
    uint16_t mod;
    kind want;
    uint16_t key;
    uint32_t mods;
    const char* out;
  } cases[] = {
      {"letter types through its text", SDLK_a, 0, kind::text_follows, 0, 0, ""},
      {"shifted letter too", SDLK_a, KMOD_LSHIFT, kind::text_follows, 0, QM_MOD_SHIFT, ""},
      {"punctuation too", SDLK_SEMICOLON, KMOD_RSHIFT, kind::text_follows, 0, QM_MOD_SHIFT, ""},
      {"a key of another layout", 0xF6, 0, kind::text_follows, 0, 0, ""},
      {"Ctrl is Command and Control", SDLK_1, KMOD_LCTRL, kind::key, '1',
       QM_MOD_CONTROL | QM_MOD_COMMAND, ""},
      {"Ctrl with Shift", SDLK_v, KMOD_LCTRL | KMOD_LSHIFT, kind::key, 'v',
       QM_MOD_CONTROL | QM_MOD_COMMAND | QM_MOD_SHIFT, ""},
      {"Super is Command only", SDLK_q, KMOD_LGUI, kind::key, 'q', QM_MOD_COMMAND, ""},
      {"Alt is Option", SDLK_d, KMOD_RALT, kind::key, 'd', QM_MOD_OPTION, ""},
      {"arrows", SDLK_UP, 0, kind::key, QM_KEY_UP, 0, ""},
      {"right", SDLK_RIGHT, 0, kind::key, QM_KEY_RIGHT, 0, ""},
      {"page up", SDLK_PAGEUP, 0, kind::key, QM_KEY_PAGE_UP, 0, ""},
      {"page down", SDLK_PAGEDOWN, 0, kind::key, QM_KEY_PAGE_DOWN, 0, ""},
      {"backspace sends Delete", SDLK_BACKSPACE, 0, kind::key, QM_KEY_DELETE, 0, ""},
      {"return", SDLK_RETURN, 0, kind::key, QM_KEY_RETURN, 0, ""},
      {"keypad enter", SDLK_KP_ENTER, 0, kind::key, QM_KEY_ENTER, 0, ""},
      {"shift tab is back-tab", SDLK_TAB, KMOD_LSHIFT, kind::key, QM_KEY_BACKTAB, QM_MOD_SHIFT, ""},
      {"space is a key that types a space", SDLK_SPACE, KMOD_LSHIFT, kind::key, QM_KEY_SPACE,
       QM_MOD_SHIFT, " "},
      {"lone shift", SDLK_LSHIFT, KMOD_LSHIFT, kind::none, 0, QM_MOD_SHIFT, ""},
      {"function key", SDLK_F5, 0, kind::none, 0, 0, ""},
      {"keypad digit types through its text", SDLK_KP_1, 0, kind::none, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Left uninitialised, so the converter must fill key, modifiers and text even when it returns
    // none.
    qm_key_event k;
    EXPECT_EQ(qm_sdl_key_event(key_event(c.sym, c.mod), &k), c.want);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.modifiers, c.mods);
    EXPECT_STREQ(k.text, c.out);
  }
}

TEST(SdlKeys, TextEventsOneRecordPerCharacter) {
  qm_key_event k[8];
  // Eight bytes hold four characters of 1, 1, 2 and 4 bytes. The assert guards the reads up to
  // k[3] below.
  ASSERT_EQ(qm_sdl_text_events("A:\xC3\xB6\xF0\x9F\x98\x80", k, 8), 4u);
  EXPECT_EQ(k[0].key, 'A');
  EXPECT_STREQ(k[0].text, "A");
  EXPECT_EQ(k[0].modifiers, 0u);
  EXPECT_EQ(k[1].key, ':');
  // The bytes C3 B6 decode to (3 << 6) | 0x36 = 0xF6.
  EXPECT_EQ(k[2].key, 0xF6);
  EXPECT_STREQ(k[2].text, "\xC3\xB6");
  // The last character is U+1F600. Less 0x10000 that is 0xF600, whose top ten bits are 0x3D, and
  // 0xD800 + 0x3D = 0xD83D. The key holds just this half; the text has the whole character.
  EXPECT_EQ(k[3].key, 0xD83D) << "the first UTF-16 unit";
  EXPECT_STREQ(k[3].text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(qm_sdl_text_events("abc", k, 2), 2u) << "no more than there is room for";
  EXPECT_EQ(qm_sdl_text_events("", k, 8), 0u);
}

TEST(SdlKeys, WheelDirection) {
  SDL_MouseWheelEvent w{};
  w.y = 1;
  w.preciseY = 1;
  EXPECT_GT(qm_sdl_wheel_delta(w), 0);
  w.direction = SDL_MOUSEWHEEL_FLIPPED;
  EXPECT_LT(qm_sdl_wheel_delta(w), 0) << "a flipped wheel reports the other way round";
  // Starting afresh also clears the flipped direction, so zero movement is checked on a normal
  // wheel.
  w = SDL_MouseWheelEvent{};
  EXPECT_EQ(qm_sdl_wheel_delta(w), 0);
}

// The queue as `xdotool type` and password managers fill it: Shift pressed close before the
// key, and key-downs whose text follows them. Every character arrives once, in order; a key
// that is a shortcut never takes the text of the key after it.
TEST_F(SdlCanvas, TypedTextArrivesWholeAndShortcutsTakeNoText) {
  c().selectTab(QM_TAB_DOWNLOAD);
  c().ui.tabbar = false;
  c().sendKey(QM_KEY_RETURN, nullptr, 0);
  ASSERT_TRUE(c().download.editing);
  // No separate e.type is needed: key_event sets the type, which shares its place in the union
  // with e.type.
  auto key = [](SDL_Keycode sym, uint16_t mod) {
    SDL_Event e{};
    e.key = key_event(sym, mod);
    SDL_PushEvent(&e);
  };
  auto text = [](const char* t) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", t);
    SDL_PushEvent(&e);
  };
  key(SDLK_LSHIFT, KMOD_LSHIFT);
  key(SDLK_a, KMOD_LSHIFT);
  text("A");
  key(SDLK_LSHIFT, KMOD_LSHIFT);
  key(SDLK_SEMICOLON, KMOD_LSHIFT);
  text(":");
  key(SDLK_LSHIFT, KMOD_LSHIFT);
  key(SDLK_b, KMOD_LSHIFT);
  text("B");
  // The Space record already carries its " ", so the text event that follows must be dropped.
  key(SDLK_SPACE, 0);
  text(" ");  // the Space key's own text: one space, not two
  key(SDLK_d, KMOD_LALT);
  text("d");  // Alt+D is a shortcut, not a D
  // Dropping the text of Alt+D must end with that one event, or this text would be lost as well.
  text("\xC3\xA9t\xC3\xA9");  // an input method's text without key-downs of its own
  pump();
  EXPECT_STREQ(c().download.url, "A:B \xC3\xA9t\xC3\xA9");
  // Ctrl+A (no text of its own) and then a typed Q: the Q replaces the field.
  key(SDLK_a, KMOD_LCTRL);
  // If Ctrl+A were still waiting for a text event, it would swallow the Q.
  key(SDLK_q, KMOD_LSHIFT);
  text("Q");
  pump();
  EXPECT_STREQ(c().download.url, "Q");
  key(SDLK_1, KMOD_LCTRL);
  pump();
  EXPECT_EQ(c().ui.tab, QM_TAB_MONITOR);
}

TEST_F(SdlCanvas, PointerEventsAsSdlEvents) {
  c().selectTab(QM_TAB_TRAFFIC);
  c().traffic->count = 40;
  // Row 5 of 40 leaves room to scroll both ways, so neither step is clipped at an end.
  c().traffic->scroll = 5;
  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = 500;
  e.button.y = 400;
  e.button.clicks = 1;
  SDL_PushEvent(&e);
  SDL_Event m{};
  m.type = SDL_MOUSEMOTION;
  m.motion.state = SDL_BUTTON_LMASK;
  m.motion.yrel = 30;
  SDL_PushEvent(&m);
  SDL_Event w{};
  w.type = SDL_MOUSEWHEEL;
  w.wheel.y = 0;  // a zero delta scrolls down
  SDL_PushEvent(&w);
  pump();
  EXPECT_EQ(c().traffic->scroll, 5u) << "one row up by the drag, one down by the wheel";
  // The drag of 30 moved one row and left 6, so a row takes 24 here. The wheel step leaves that
  // remainder alone.
  EXPECT_DOUBLE_EQ(c().dragRemainder, 6);
  // SDL_PushEvent copies the event, so the press can be reused as its own release.
  e.type = SDL_MOUSEBUTTONUP;
  SDL_PushEvent(&e);
  pump();
  EXPECT_EQ(c().dragRemainder, 0);
  EXPECT_FALSE(c().pressPending);
}

TEST_F(SdlCanvas, VirtualControllerWithOverlayOpenAndClosed) {
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  // press() passes controller button values as raw joystick button numbers, so the pad needs a
  // button for each of them.
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "test pad";
  int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  pump();  // SDL_CONTROLLERDEVICEADDED opens it
  // Opening a pad that is already open returns the same one with its reference count raised. The
  // close at the end gives back just this reference.
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  SDL_Joystick* joy = SDL_GameControllerGetJoystick(pad);
  // Press and release each need their own pump: set back to back before an update, they would
  // cancel out and no event would appear.
  auto press = [&](SDL_GameControllerButton b) {
    SDL_JoystickSetVirtualButton(joy, b, SDL_PRESSED);
    pump();
    SDL_JoystickSetVirtualButton(joy, b, SDL_RELEASED);
    pump();
  };
  c().selectTab(QM_TAB_DOWNLOAD);
  c().ui.tabbar = true;
  press(SDL_CONTROLLER_BUTTON_A);  // Return: into the content
  EXPECT_FALSE(c().ui.tabbar);
  press(SDL_CONTROLLER_BUTTON_A);  // edit the link field; the keyboard opens
  EXPECT_TRUE(c().osk.open);
  press(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
  press(SDL_CONTROLLER_BUTTON_A);
  // Checking the length rather than the letter keeps the test independent of the keyboard's
  // layout.
  EXPECT_EQ(strlen(c().download.url), 1u) << "one key typed, the release typed nothing";
  press(SDL_CONTROLLER_BUTTON_B);  // closes the keyboard, Return ends editing
  EXPECT_FALSE(c().osk.open);
  c().download.editing = false;
  // The flag is set by hand and no transfer is started; it shows whether B was taken as a cancel.
  c().download.running = true;
  press(SDL_CONTROLLER_BUTTON_B);
  EXPECT_TRUE(c().download.running) << "B on the download tab is no Escape";
  press(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
  EXPECT_EQ(c().ui.tab, QM_TAB_UPLOAD);
  SDL_GameControllerClose(pad);
  SDL_JoystickDetachVirtual(index);
}

TEST(SdlKeys, ControllerButtonTable) {
  EXPECT_EQ(qm_sdl_controller_button(SDL_CONTROLLER_BUTTON_DPAD_UP), QM_PAD_UP);
  EXPECT_EQ(qm_sdl_controller_button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), QM_PAD_RIGHT);
  EXPECT_EQ(qm_sdl_controller_button(SDL_CONTROLLER_BUTTON_Y), QM_PAD_Y);
  EXPECT_EQ(qm_sdl_controller_button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER), QM_PAD_LEFT_SHOULDER);
  // Buttons without a pad code give -1, which a caller has to tell apart from the QM_PAD values.
  EXPECT_EQ(qm_sdl_controller_button(SDL_CONTROLLER_BUTTON_START), -1);
  EXPECT_EQ(qm_sdl_controller_button(SDL_CONTROLLER_BUTTON_GUIDE), -1);
}
