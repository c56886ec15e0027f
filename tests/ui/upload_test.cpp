// Upload tab: text input, the keys sub-form and its wiping, focus, pointer and links,
// validation into the request, a job's life in virtual time, upload.txt and the screen.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/support.h"
#include "common/ui_fit.h"
#include "ui/core/catalog.h"
#include "ui/core/state_file.h"
#include "ui/core/widgets.h"
#include "ui/locale_guard.h"
#include "ui/upload/upload.h"
#include "ui_fixtures.h"
#include "ui_shots.h"

namespace {

using qmui::kSec;

std::unique_ptr<qm_gui_upload> fresh() {
  auto v = std::make_unique<qm_gui_upload>();
  qm_gui_upload_init(v.get());
  return v;
}

bool type(qm_gui_upload* v, int32_t field, const std::string& s) {
  v->focus = field;
  v->editing = true;
  return qm_gui_upload_text(v, s.data(), s.size());
}

// A form that passes validation.
std::unique_ptr<qm_gui_upload> valid_form() {
  auto v = fresh();
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), "/home/u/film.mov"));
  snprintf(v->endpoint, sizeof v->endpoint, "https://s3.example.com");
  snprintf(v->bucket, sizeof v->bucket, "media");
  return v;
}

void two_links(qm_gui_upload* v, bool phone_second = false) {
  const qm_observation obs = qmui::make_observation(
      {{.index = 2, .name = "en0", .label = "Ethernet"},
       {.index = 3, .name = "usb0", .label = phone_second ? "iPhone" : "Wi-Fi"}});
  qm_gui_upload_inventory(v, &obs);
}

bool holds(const void* record, size_t size, const std::string& needle) {
  return memmem(record, size, needle.data(), needle.size()) != nullptr;
}

// No 6-byte piece of the secret anywhere in the record.
bool holds_any_piece(const qm_gui_upload* v, const std::string& secret) {
  for (size_t i = 0; i + 6 <= secret.size(); ++i)
    if (holds(v, sizeof *v, secret.substr(i, 6))) return true;
  return false;
}

TEST(UploadForm, InitSetsTheDefaults) {
  auto v = fresh();
  EXPECT_STREQ(v->profile, "default");
  EXPECT_STREQ(v->region, "auto");
  EXPECT_EQ(v->part_size, 16'777'216u);
  EXPECT_TRUE(v->key_auto);
  EXPECT_EQ(v->focus, 0);
  EXPECT_FALSE(v->editing || v->keys_open || v->running);
  int32_t x = 7, y = 7, w = 7, h = 7;
  EXPECT_TRUE(qm_gui_upload_rect(13, &x, &y, &w, &h));
  EXPECT_EQ(x, 524);
  EXPECT_EQ(w, 488);
  EXPECT_FALSE(qm_gui_upload_rect(16, &x, &y, &w, &h));
  EXPECT_EQ(x, 524);
}

TEST(UploadForm, TextInputFollowsEachFieldsRule) {
  struct row {
    int32_t field;
    std::string typed;
    bool taken;
    std::string expect;  // the field's value afterwards
  };
  const row rows[] = {
      {QM_UP_BUCKET, "photos\r\n", true, "photos"},
      {QM_UP_BUCKET, "my photos", false, ""},
      {QM_UP_BUCKET, "\n", false, ""},
      {QM_UP_KEY, "my photos/2026.jpg\n", true, "my photos/2026.jpg"},
      {QM_UP_SOURCE, "/home/u/B\xC3\xBCro/f\xC3\xA4hre.mov", true, "/home/u/B\xC3\xBCro/f\xC3\xA4hre.mov"},
      {QM_UP_SOURCE, "a\tb", false, ""},
      {QM_UP_SOURCE, "a\x7F", false, ""},
      {QM_UP_ENDPOINT, "https://s3.example.com", true, "https://s3.example.com"},
      {QM_UP_ENDPOINT, "https://\xC3\xA9", false, ""},
      {QM_UP_REGION, "eu west", false, "auto"},
      {QM_UP_PROFILE, "-work_2.x", true, "default-work_2.x"},
      {QM_UP_PROFILE, "a/b", false, "default"},
      {QM_UP_PROFILE, "a b", false, "default"},
      {QM_UP_ACCESS, "AKIA", false, ""},  // the sub-form is closed
  };
  for (const row& r : rows) {
    auto v = fresh();
    EXPECT_EQ(type(v.get(), r.field, r.typed), r.taken) << r.field << " " << r.typed;
    const char* value = r.field == QM_UP_BUCKET   ? v->bucket
                        : r.field == QM_UP_KEY    ? v->key
                        : r.field == QM_UP_SOURCE ? v->source
                        : r.field == QM_UP_ENDPOINT ? v->endpoint
                        : r.field == QM_UP_REGION ? v->region
                        : r.field == QM_UP_PROFILE ? v->profile
                                                   : v->access;
    if (r.field != QM_UP_SOURCE || r.taken) { EXPECT_EQ(std::string(value), r.expect) << r.typed; }
  }
  // Not editing, or no text field: nothing.
  auto v = fresh();
  v->focus = QM_UP_BUCKET;
  EXPECT_FALSE(qm_gui_upload_text(v.get(), "a", 1));
  v->focus = QM_UP_BROWSE;
  v->editing = true;
  EXPECT_FALSE(qm_gui_upload_text(v.get(), "a", 1));
  EXPECT_FALSE(qm_gui_upload_text(v.get(), nullptr, 1));

  // A full field refuses a text whole: 62 + 2 bytes leave no room for the NUL of the bucket.
  v = fresh();
  EXPECT_TRUE(type(v.get(), QM_UP_BUCKET, std::string(62, 'b')));
  EXPECT_FALSE(type(v.get(), QM_UP_BUCKET, "cd"));
  EXPECT_EQ(strlen(v->bucket), 62u);
  EXPECT_TRUE(type(v.get(), QM_UP_BUCKET, "c"));
  EXPECT_EQ(strlen(v->bucket), 63u);
  EXPECT_FALSE(type(v.get(), QM_UP_BUCKET, "d"));
  EXPECT_TRUE(type(v.get(), QM_UP_KEY, std::string(1023, 'k')));
  EXPECT_FALSE(type(v.get(), QM_UP_KEY, "k"));
}

TEST(UploadForm, ObjectKeyFollowsTheFileNameUntilTyped) {
  auto v = fresh();
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), "/Users/x/film.mov"));
  EXPECT_STREQ(v->key, "film.mov");
  EXPECT_EQ(v->focus, QM_UP_ENDPOINT);
  // Typing the path renames the key as it goes; a path without '/' is the name.
  v = fresh();
  EXPECT_TRUE(type(v.get(), QM_UP_SOURCE, "clip"));
  EXPECT_STREQ(v->key, "clip");
  EXPECT_TRUE(type(v.get(), QM_UP_SOURCE, "s/a.mp4"));
  EXPECT_STREQ(v->key, "a.mp4");
  EXPECT_TRUE(qm_gui_upload_backspace(v.get()));
  EXPECT_STREQ(v->key, "a.mp");
  // Typing into the key ends that; emptying the key brings it back.
  EXPECT_TRUE(type(v.get(), QM_UP_KEY, "X"));
  EXPECT_FALSE(v->key_auto);
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), "/b/other.bin"));
  EXPECT_STREQ(v->key, "a.mpX");
  v->focus = QM_UP_KEY;
  v->editing = true;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(qm_gui_upload_backspace(v.get()));
    EXPECT_FALSE(v->key_auto);
  }
  EXPECT_TRUE(qm_gui_upload_backspace(v.get()));
  EXPECT_TRUE(v->key_auto);
  EXPECT_FALSE(qm_gui_upload_backspace(v.get()));
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), "/b/next.iso"));
  EXPECT_STREQ(v->key, "next.iso");
  // A path ending in '/' leaves an empty key; a name over 1,023 bytes is cut on a character.
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), "/b/dir/"));
  EXPECT_STREQ(v->key, "");
  const std::string name = std::string(1022, 'n') + "\xC3\xA9";  // 1,024 bytes
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), ("/" + name).c_str()));
  EXPECT_EQ(std::string(v->key), std::string(1022, 'n'));
  // Refused paths.
  EXPECT_FALSE(qm_gui_upload_set_source(v.get(), ""));
  EXPECT_FALSE(qm_gui_upload_set_source(v.get(), nullptr));
  EXPECT_FALSE(qm_gui_upload_set_source(v.get(), std::string(4096, 'p').c_str()));
  EXPECT_TRUE(qm_gui_upload_set_source(v.get(), qmtest::cat("/", std::string(4094, 'p')).c_str()));
  v->running = true;
  EXPECT_FALSE(qm_gui_upload_set_source(v.get(), "/x"));
}

TEST(UploadForm, BackspaceRemovesWholeCharactersAndStopsAtTheFirstByte) {
  auto v = fresh();
  EXPECT_TRUE(type(v.get(), QM_UP_SOURCE, "a\xE2\x82\xAC"));  // a€
  EXPECT_TRUE(qm_gui_upload_backspace(v.get()));
  EXPECT_STREQ(v->source, "a");
  // Stray continuation bytes only: each step stays inside the field down to empty.
  v = fresh();
  EXPECT_TRUE(type(v.get(), QM_UP_KEY, "\x80\x80\x80"));
  int steps = 0;
  while (qm_gui_upload_backspace(v.get())) ++steps;
  EXPECT_EQ(v->key[0], 0);
  EXPECT_GE(steps, 1);
  EXPECT_TRUE(v->key_auto);
  // Not editing: nothing.
  EXPECT_TRUE(type(v.get(), QM_UP_BUCKET, "b"));
  v->editing = false;
  EXPECT_FALSE(qm_gui_upload_backspace(v.get()));
}

TEST(UploadForm, ValidationReportsTheFirstFailureInOrder) {
  struct row {
    const char* what;
    void (*change)(qm_gui_upload*);
    const char* message;
  };
  const row rows[] = {
      {"no file", [](qm_gui_upload* v) { v->source[0] = 0; v->endpoint[0] = 0; },
       "CHOOSE A FILE TO UPLOAD"},
      {"ftp endpoint", [](qm_gui_upload* v) { snprintf(v->endpoint, 300, "ftp://x"); v->region[0] = 0; },
       "THE ENDPOINT MUST START WITH HTTPS://"},
      {"bare host", [](qm_gui_upload* v) { snprintf(v->endpoint, 300, "s3.example.com"); },
       "THE ENDPOINT MUST START WITH HTTPS://"},
      {"no region", [](qm_gui_upload* v) { v->region[0] = 0; v->bucket[0] = 0; },
       "ENTER THE REGION (AUTO FOR R2)"},
      {"no bucket", [](qm_gui_upload* v) { v->bucket[0] = 0; v->key[0] = 0; }, "ENTER THE BUCKET"},
      {"no key", [](qm_gui_upload* v) { v->key[0] = 0; v->profile[0] = 0; }, "ENTER THE OBJECT KEY"},
      {"empty profile", [](qm_gui_upload* v) { v->profile[0] = 0; },
       "KEY PROFILE: LETTERS, DIGITS, DOT, DASH, UNDERSCORE"},
      {"profile with a dot first", [](qm_gui_upload* v) { snprintf(v->profile, 65, ".work"); },
       "KEY PROFILE: LETTERS, DIGITS, DOT, DASH, UNDERSCORE"},
      {"profile with a dash first", [](qm_gui_upload* v) { snprintf(v->profile, 65, "-work"); },
       "KEY PROFILE: LETTERS, DIGITS, DOT, DASH, UNDERSCORE"},
      {"phone with mobile data off",
       [](qm_gui_upload* v) {
         two_links(v, true);
         v->links[1].mobile_off = true;
         v->link = 2;
       },
       "MOBILE DATA IS OFF FOR THIS PHONE (DOWNLOAD TAB)"},
      {"http endpoint", [](qm_gui_upload* v) { snprintf(v->endpoint, 300, "http://127.0.0.1:9000"); },
       nullptr},
      {"profile of every allowed byte", [](qm_gui_upload* v) { snprintf(v->profile, 65, "Work-2.x_y"); },
       nullptr},
  };
  for (const row& r : rows) {
    auto v = valid_form();
    r.change(v.get());
    qm_upload_request req;
    memset(&req, 0xA5, sizeof req);
    const char* got = qm_gui_upload_request(v.get(), &req);
    if (r.message) {
      ASSERT_NE(got, nullptr) << r.what;
      EXPECT_STREQ(got, r.message) << r.what;
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(&req)[0], 0xA5) << r.what;
    } else {
      EXPECT_EQ(got, nullptr) << r.what << ": " << got;
    }
  }
}

TEST(UploadForm, RequestCarriesTheFormLinkAndLimitButNoKey) {
  auto v = valid_form();
  two_links(v.get(), true);
  v->mobile_limit_bytes = 500'000'000;
  v->part_size = 0;
  const std::string access = "AKIAIOSFODNN7EXAMPLE", secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  EXPECT_EQ(qm_gui_upload_activate(v.get()), QM_UP_CMD_NONE);  // focus on endpoint: edit toggle
  v->editing = false;
  v->focus = QM_UP_KEYS;
  EXPECT_EQ(qm_gui_upload_activate(v.get()), QM_UP_CMD_NONE);
  ASSERT_TRUE(v->keys_open);
  EXPECT_TRUE(type(v.get(), QM_UP_ACCESS, access));
  EXPECT_TRUE(type(v.get(), QM_UP_SECRET, secret));
  v->editing = false;

  qm_upload_request req;
  memset(&req, 0xA5, sizeof req);
  v->link = 2;  // the phone
  ASSERT_EQ(qm_gui_upload_request(v.get(), &req), nullptr);
  EXPECT_STREQ(req.source, "/home/u/film.mov");
  EXPECT_STREQ(req.endpoint, "https://s3.example.com");
  EXPECT_STREQ(req.region, "auto");
  EXPECT_STREQ(req.bucket, "media");
  EXPECT_STREQ(req.key, "film.mov");
  EXPECT_STREQ(req.profile, "default");
  EXPECT_STREQ(req.link_name, "usb0");
  EXPECT_EQ(req.mobile_limit_bytes, 500'000'000u);
  EXPECT_EQ(req.part_size, 16'777'216u);
  // The shell's part is left as it was.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&req.keychain_service)[0], 0xA5);
  EXPECT_FALSE(holds(&req, sizeof req, access.substr(0, 8)));
  EXPECT_FALSE(holds(&req, sizeof req, secret.substr(0, 8)));
  EXPECT_FALSE(holds(&req, sizeof req, secret.substr(20, 8)));

  // A wired link carries no limit; the default route no name.
  v->link = 1;
  v->part_size = 8 << 20;
  ASSERT_EQ(qm_gui_upload_request(v.get(), &req), nullptr);
  EXPECT_STREQ(req.link_name, "en0");
  EXPECT_EQ(req.mobile_limit_bytes, 0u);
  EXPECT_EQ(req.part_size, 8u << 20);
  v->link = 0;
  ASSERT_EQ(qm_gui_upload_request(v.get(), &req), nullptr);
  EXPECT_STREQ(req.link_name, "");
}

TEST(UploadForm, ReachabilityAndNavigation) {
  auto v = fresh();
  auto reach = [&] {
    std::string s;
    for (int32_t c = 0; c < 17; ++c) s += qm_gui_upload_reachable(v.get(), c) ? '1' : '.';
    return s;
  };
  EXPECT_EQ(reach(), "1111111111.1.....");
  v->keys_open = true;
  EXPECT_EQ(reach(), "1111111111.11111.");
  v->running = true;
  EXPECT_EQ(reach(), "..........11.....");
  v->keys_open = false;
  EXPECT_EQ(reach(), "..........11.....");

  v = fresh();
  v->focus = QM_UP_PROFILE;
  EXPECT_TRUE(qm_gui_upload_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, QM_UP_KEYS);
  v->focus = QM_UP_START;
  EXPECT_TRUE(qm_gui_upload_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, QM_UP_DELETE);  // STOP skipped while idle
  EXPECT_FALSE(qm_gui_upload_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, QM_UP_DELETE);
  v->keys_open = true;
  EXPECT_TRUE(qm_gui_upload_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, QM_UP_ACCESS);
  v->focus = QM_UP_SOURCE;
  EXPECT_FALSE(qm_gui_upload_navigate(v.get(), -1));
  v->focus = QM_UP_CLOSE;
  EXPECT_FALSE(qm_gui_upload_navigate(v.get(), 1));
  v->editing = true;
  EXPECT_FALSE(qm_gui_upload_navigate(v.get(), -1));

  v = fresh();
  qm_gui_upload_started(v.get(), false);
  EXPECT_EQ(v->focus, QM_UP_STOP);
  EXPECT_TRUE(qm_gui_upload_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, QM_UP_DELETE);
  EXPECT_FALSE(qm_gui_upload_navigate(v.get(), 1));
  EXPECT_TRUE(qm_gui_upload_navigate(v.get(), -1));
  EXPECT_FALSE(qm_gui_upload_navigate(v.get(), -1));
  EXPECT_EQ(v->focus, QM_UP_STOP);
}

TEST(UploadForm, PressesAndPointer) {
  struct row {
    const char* what;
    bool running, aborting, stopping, keys_open;
    int32_t x, y;
    int32_t command;
    int32_t focus;  // afterwards; -1 unchanged
    bool editing;
  };
  const row rows[] = {
      {"file field", false, false, false, false, 100, 180, QM_UP_CMD_NONE, QM_UP_SOURCE, true},
      {"browse", false, false, false, false, 970, 180, QM_UP_CMD_BROWSE, QM_UP_BROWSE, false},
      {"start", false, false, false, false, 30, 430, QM_UP_CMD_START, QM_UP_START, false},
      {"stop while idle", false, false, false, false, 240, 430, QM_UP_CMD_NONE, -1, false},
      {"delete", false, false, false, false, 450, 430, QM_UP_CMD_DELETE, QM_UP_DELETE, false},
      {"stop while running", true, false, false, false, 240, 430, QM_UP_CMD_STOP, QM_UP_STOP, false},
      {"stop asked twice", true, false, true, false, 240, 430, QM_UP_CMD_NONE, QM_UP_STOP, false},
      {"delete while running", true, false, false, false, 450, 430, QM_UP_CMD_DELETE, QM_UP_DELETE, false},
      {"delete while deleting", true, true, false, false, 450, 430, QM_UP_CMD_NONE, QM_UP_DELETE, false},
      {"field while running", true, false, false, false, 100, 180, QM_UP_CMD_NONE, -1, false},
      {"save keys, empty", false, false, false, true, 30, 580, QM_UP_CMD_NONE, QM_UP_SAVE_KEYS, false},
      {"sub-form area closed", false, false, false, false, 30, 580, QM_UP_CMD_NONE, -1, false},
      {"gap between buttons", false, false, false, false, 230, 430, QM_UP_CMD_NONE, -1, false},
      {"right edge is outside", false, false, false, false, 228, 430, QM_UP_CMD_NONE, -1, false},
  };
  for (const row& r : rows) {
    auto v = fresh();
    v->focus = QM_UP_REGION;
    v->running = r.running;
    v->aborting = r.aborting;
    v->stopping = r.stopping;
    v->keys_open = r.keys_open;
    v->editing = !r.running;
    EXPECT_EQ(qm_gui_upload_pointer(v.get(), r.x, r.y), r.command) << r.what;
    EXPECT_EQ(v->focus, r.focus < 0 ? QM_UP_REGION : r.focus) << r.what;
    if (r.focus >= 0 || r.command) { EXPECT_EQ(v->editing, r.editing) << r.what; }
  }
  // SAVE KEYS with both keys yields the store command; with one, the hint.
  auto v = fresh();
  v->keys_open = true;
  EXPECT_TRUE(type(v.get(), QM_UP_ACCESS, "AK"));
  v->editing = false;
  EXPECT_EQ(qm_gui_upload_pointer(v.get(), 30, 580), QM_UP_CMD_NONE);
  EXPECT_STREQ(v->message, "ENTER THE ACCESS KEY AND THE SECRET KEY");
  EXPECT_TRUE(type(v.get(), QM_UP_SECRET, "SK"));
  v->message = nullptr;
  EXPECT_EQ(qm_gui_upload_pointer(v.get(), 30, 580), QM_UP_CMD_STORE_KEYS);
  EXPECT_TRUE(v->keys_open);  // the shell closes it once stored
  // A press that hits nothing ends editing.
  v->focus = QM_UP_BUCKET;
  v->editing = true;
  EXPECT_EQ(qm_gui_upload_pointer(v.get(), 5, 5), QM_UP_CMD_NONE);
  EXPECT_FALSE(v->editing);
  EXPECT_EQ(v->focus, QM_UP_BUCKET);
  // Activating a text field toggles editing; STOP while idle does nothing.
  EXPECT_EQ(qm_gui_upload_activate(v.get()), QM_UP_CMD_NONE);
  EXPECT_TRUE(v->editing);
  EXPECT_EQ(qm_gui_upload_activate(v.get()), QM_UP_CMD_NONE);
  EXPECT_FALSE(v->editing);
  v->focus = QM_UP_STOP;
  EXPECT_EQ(qm_gui_upload_activate(v.get()), QM_UP_CMD_NONE);
}

TEST(UploadForm, LinksCycleAndTheSelectorsHalvesStep) {
  auto v = fresh();
  two_links(v.get());
  ASSERT_EQ(v->link_count, 2u);
  v->focus = QM_UP_LINK;
  const char* names[] = {"en0", "usb0", ""};
  for (uint64_t want : {1u, 2u, 0u}) {
    EXPECT_TRUE(qm_gui_upload_horizontal(v.get(), 1));
    EXPECT_EQ(v->link, want);
    EXPECT_STREQ(v->link_name, names[(want + 2) % 3]);
  }
  EXPECT_TRUE(qm_gui_upload_horizontal(v.get(), -1));
  EXPECT_EQ(v->link, 2u);
  // Left half of the selector steps back, right half forward; the press moves the focus.
  v->focus = QM_UP_SOURCE;
  EXPECT_EQ(qm_gui_upload_pointer(v.get(), 560 + 225, 370), QM_UP_CMD_NONE);
  EXPECT_EQ(v->link, 1u);
  EXPECT_EQ(v->focus, QM_UP_LINK);
  EXPECT_EQ(qm_gui_upload_pointer(v.get(), 560 + 226, 370), QM_UP_CMD_NONE);
  EXPECT_EQ(v->link, 2u);
  // Enter steps forward; nothing while editing, running or away from the selector.
  EXPECT_EQ(qm_gui_upload_activate(v.get()), QM_UP_CMD_NONE);
  EXPECT_EQ(v->link, 0u);
  v->running = true;
  EXPECT_FALSE(qm_gui_upload_horizontal(v.get(), 1));
  v->running = false;
  v->focus = QM_UP_BUCKET;
  EXPECT_FALSE(qm_gui_upload_horizontal(v.get(), 1));
  // Without links the default route is the only choice.
  v = fresh();
  v->focus = QM_UP_LINK;
  EXPECT_TRUE(qm_gui_upload_horizontal(v.get(), -1));
  EXPECT_EQ(v->link, 0u);
}

TEST(UploadForm, LinkListKeepsTheChoiceAcrossObservations) {
  auto v = fresh();
  qm_observation obs = qmui::make_observation(
      {{.index = 2, .name = "en0", .label = "Ethernet"},
       {.index = 0, .name = "noidx"},
       {.index = 4, .name = "virt0", .physical = false},
       {.index = 5, .name = "down0", .up = false},
       {.index = 6, .name = "noip", .ipv4 = false},
       {.index = 7, .name = "v6", .label = "Wi-Fi", .ipv4 = false, .ipv6 = true},
       {.index = 8, .name = "ph0", .label = "iPhone"}});
  qm_gui_upload_inventory(v.get(), &obs);
  ASSERT_EQ(v->link_count, 3u);
  EXPECT_STREQ(v->links[1].name, "v6");
  EXPECT_FALSE(v->links[1].mobile);
  EXPECT_TRUE(v->links[2].mobile);
  v->links[2].mobile_off = true;
  v->link = 3;
  // The phone moves to the front: still chosen, still off.
  obs = qmui::make_observation({{.index = 8, .name = "ph0", .label = "iPhone"},
                                {.index = 2, .name = "en0", .label = "Ethernet"}});
  qm_gui_upload_inventory(v.get(), &obs);
  EXPECT_EQ(v->link, 1u);
  EXPECT_TRUE(v->links[0].mobile_off);
  EXPECT_STREQ(v->link_name, "ph0");
  // Gone: the default route, the name kept; back: chosen again.
  obs = qmui::make_observation({{.index = 2, .name = "en0", .label = "Ethernet"}});
  qm_gui_upload_inventory(v.get(), &obs);
  EXPECT_EQ(v->link, 0u);
  EXPECT_STREQ(v->link_name, "ph0");
  obs = qmui::make_observation({{.index = 2, .name = "en0"}, {.index = 9, .name = "ph0", .label = "iPhone"}});
  qm_gui_upload_inventory(v.get(), &obs);
  EXPECT_EQ(v->link, 2u);
  // Not while running, not for a count above 32; at most 8 links.
  v->running = true;
  obs = qmui::make_observation({{.index = 2, .name = "en0"}});
  qm_gui_upload_inventory(v.get(), &obs);
  EXPECT_EQ(v->link_count, 2u);
  v->running = false;
  obs.count = 33;
  qm_gui_upload_inventory(v.get(), &obs);
  EXPECT_EQ(v->link_count, 2u);
  obs = qm_observation{};
  for (uint32_t i = 0; i < 12; ++i) {
    char name[16];
    snprintf(name, sizeof name, "eth%u", i);
    obs.paths[obs.count++] = qmui::make_path({.index = 10 + i, .name = name});
  }
  qm_gui_upload_inventory(v.get(), &obs);
  EXPECT_EQ(v->link_count, 8u);
}

// Every way of closing the keys sub-form leaves no byte of either key in the record.
TEST(UploadSecrets, EveryCloseWipesBothKeys) {
  const std::string access = "AKIAIOSFODNN7EXAMPLE", secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct way {
    const char* name;
    void (*close)(qm_gui_upload*);
  };
  const way ways[] = {
      {"escape", [](qm_gui_upload* v) {
         v->editing = true;
         EXPECT_TRUE(qm_gui_upload_escape(v));  // ends editing first
         EXPECT_TRUE(v->keys_open);
         EXPECT_TRUE(qm_gui_upload_escape(v));
         EXPECT_FALSE(qm_gui_upload_escape(v));
       }},
      {"close button", [](qm_gui_upload* v) { EXPECT_EQ(qm_gui_upload_pointer(v, 240, 580), 0); }},
      {"close by key", [](qm_gui_upload* v) {
         v->focus = QM_UP_CLOSE;
         EXPECT_EQ(qm_gui_upload_activate(v), 0);
       }},
      {"keys button", [](qm_gui_upload* v) { EXPECT_EQ(qm_gui_upload_pointer(v, 400, 380), 0); }},
      {"after storing", [](qm_gui_upload* v) { EXPECT_TRUE(qm_gui_upload_close_keys(v)); }},
      {"job started", [](qm_gui_upload* v) { qm_gui_upload_started(v, false); }},
      {"delete started", [](qm_gui_upload* v) { qm_gui_upload_started(v, true); }},
  };
  for (const way& w : ways) {
    auto v = valid_form();
    v->focus = QM_UP_KEYS;
    qm_gui_upload_activate(v.get());
    ASSERT_TRUE(v->keys_open);
    EXPECT_STREQ(v->message, "ENTER THE ACCESS KEY AND THE SECRET KEY");
    EXPECT_TRUE(type(v.get(), QM_UP_ACCESS, access));
    EXPECT_TRUE(type(v.get(), QM_UP_SECRET, secret));
    v->editing = false;
    ASSERT_TRUE(holds_any_piece(v.get(), secret));
    w.close(v.get());
    EXPECT_FALSE(v->keys_open) << w.name;
    EXPECT_FALSE(v->editing) << w.name;
    EXPECT_LT(v->focus, QM_UP_ACCESS) << w.name;
    EXPECT_FALSE(holds_any_piece(v.get(), access)) << w.name;
    EXPECT_FALSE(holds_any_piece(v.get(), secret)) << w.name;
    const char zero[QM_GUI_UPLOAD_KEY_CAP] = {};
    EXPECT_EQ(memcmp(v->access, zero, sizeof zero), 0) << w.name;
    EXPECT_EQ(memcmp(v->secret, zero, sizeof zero), 0) << w.name;
  }
}

TEST(UploadSecrets, PublicWipeClearsOnlyTheKeysOfAnyCopy) {
  auto v = valid_form();
  v->keys_open = true;
  EXPECT_TRUE(type(v.get(), QM_UP_SECRET, "secret-of-the-copy-123"));
  EXPECT_TRUE(type(v.get(), QM_UP_ACCESS, "access-of-the-copy-456"));
  auto copy = std::make_unique<qm_gui_upload>(*v);  // the shell's last-drawn record
  qm_gui_upload_wipe_keys(copy.get());
  EXPECT_FALSE(holds_any_piece(copy.get(), "secret-of-the-copy-123"));
  EXPECT_FALSE(holds_any_piece(copy.get(), "access-of-the-copy-456"));
  EXPECT_TRUE(copy->keys_open);  // nothing else changes
  EXPECT_STREQ(copy->bucket, "media");
  EXPECT_EQ(copy->focus, QM_UP_ACCESS);
  qm_gui_upload_wipe_keys(nullptr);
  // Once both are wiped the redraw test sees them equal again.
  qm_gui_upload_wipe_keys(v.get());
  EXPECT_TRUE(qm_gui_upload_equal(v.get(), copy.get()));
}

TEST(UploadSecrets, TheSecretIsNeverDrawn) {
  auto a = valid_form(), b = valid_form();
  for (auto* v : {a.get(), b.get()}) {
    v->focus = QM_UP_KEYS;
    qm_gui_upload_activate(v);
  }
  EXPECT_TRUE(type(a.get(), QM_UP_SECRET, std::string(40, 'x')));
  EXPECT_TRUE(type(b.get(), QM_UP_SECRET, "0123456789abcdefghijABCDEFGHIJ!#$%&()*+,"));
  auto f = std::make_unique<qm_frame>();
  qm_render_upload(f.get(), a.get());
  const uint64_t ha = qm_frame_hash(f->px, sizeof f->px);
  memset(f->px, 0, sizeof f->px);
  qm_render_upload(f.get(), b.get());
  EXPECT_EQ(qm_frame_hash(f->px, sizeof f->px), ha);
  // 40 bytes are 40 asterisks; an empty secret shows the placeholder.
  bool stars = false;
  for (const qm_draw_entry& e : qmtest::ui_draw_logged(f.get(), [&](qm_frame* g) { qm_render_upload(g, b.get()); }))
    stars |= e.kind == qm_draw_kind::text && std::string(e.text) == std::string(40, '*');
  EXPECT_TRUE(stars);
}

TEST(UploadJob, StartProgressAndOutcomeInVirtualTime) {
  auto v = valid_form();
  v->resumed = v->journal_kept = true;
  qm_gui_upload_progress(v.get(), 5, 10, kSec);  // not running: ignored
  EXPECT_FALSE(v->have_progress);
  qm_gui_upload_started(v.get(), false);
  EXPECT_TRUE(v->running);
  EXPECT_STREQ(v->message, "UPLOADING");
  EXPECT_EQ(v->focus, QM_UP_STOP);
  EXPECT_TRUE(v->resumed && v->journal_kept);  // until the job ends

  const uint64_t t0 = 100 * kSec;
  qm_gui_upload_progress(v.get(), 1'000'000, 100'000'000, t0);
  EXPECT_EQ(v->rate_Bps, 0.0);
  EXPECT_EQ(v->rate_ns, t0);
  // 300 ms later: too close, the rate stays.
  qm_gui_upload_progress(v.get(), 4'000'000, 100'000'000, t0 + 300'000'000);
  EXPECT_EQ(v->rate_Bps, 0.0);
  EXPECT_EQ(v->done, 4'000'000u);
  // 600 ms after the sample: the first rate is the sample itself.
  qm_gui_upload_progress(v.get(), 7'000'000, 100'000'000, t0 + 600'000'000);
  EXPECT_DOUBLE_EQ(v->rate_Bps, 10'000'000.0);
  // The next sample is averaged half and half.
  qm_gui_upload_progress(v.get(), 27'000'000, 100'000'000, t0 + 1'600'000'000);
  EXPECT_DOUBLE_EQ(v->rate_Bps, 15'000'000.0);
  // A report with fewer bytes or an older time leaves the rate, but shows the bytes.
  qm_gui_upload_progress(v.get(), 20'000'000, 100'000'000, t0 + 3 * kSec);
  EXPECT_DOUBLE_EQ(v->rate_Bps, 15'000'000.0);
  EXPECT_EQ(v->done, 20'000'000u);
  qm_gui_upload_progress(v.get(), 30'000'000, 100'000'000, t0);
  EXPECT_DOUBLE_EQ(v->rate_Bps, 15'000'000.0);

  qm_gui_upload_finished(v.get(), QM_UPLOAD_PAUSED, 0, true, false);
  EXPECT_FALSE(v->running || v->stopping || v->aborting);
  EXPECT_EQ(v->focus, QM_UP_START);
  EXPECT_STREQ(v->message, "STOPPED - START RESUMES WHERE IT STOPPED");
  EXPECT_TRUE(v->journal_kept);
  EXPECT_FALSE(v->resumed);

  // A delete starts clean.
  qm_gui_upload_started(v.get(), true);
  EXPECT_TRUE(v->aborting);
  EXPECT_STREQ(v->message, "DELETING THE UPLOAD ON THE SERVER");
  EXPECT_FALSE(v->have_progress);
  EXPECT_EQ(v->done + v->total + v->rate_ns + v->rate_bytes, 0u);
  EXPECT_EQ(v->rate_Bps, 0.0);
  EXPECT_EQ(v->outcome, 0);
}

TEST(UploadJob, EveryOutcomeHasItsMessage) {
  const char* want[] = {nullptr,
                        "UPLOAD COMPLETE",
                        "STOPPED - START RESUMES WHERE IT STOPPED",
                        "UPLOAD DELETED ON THE SERVER",
                        "MOBILE DATA LIMIT REACHED - START RESUMES",
                        "THE SERVER REFUSED THE KEYS OR THE BUCKET",
                        "NO KEYS FOR THIS PROFILE - SET KEYS",
                        "THE KEYRING REFUSED ACCESS",
                        "SERVER NOT REACHABLE OVER THIS LINK - START RESUMES",
                        "THE FILE CHANGED DURING THE UPLOAD - UPLOAD DELETED",
                        "ANOTHER UPLOAD OF THIS FILE IS RUNNING",
                        "CHECK THE ENDPOINT, BUCKET, OBJECT KEY AND LINK",
                        "CANNOT READ THE FILE OR WRITE THE JOURNAL",
                        "UPLOAD FAILED - SERVER ERROR",
                        "NO UNFINISHED UPLOAD OF THIS FILE",
                        nullptr,
                        nullptr};
  for (int32_t o = 0; o <= 16; ++o) {
    auto v = fresh();
    qm_gui_upload_started(v.get(), false);
    qm_gui_upload_finished(v.get(), o == 16 ? -1 : o, 500, false, false);
    if (want[o]) {
      EXPECT_STREQ(v->message, want[o]) << o;
      EXPECT_TRUE(qm_string_find(want[o]) >= 0) << want[o];
    } else {
      EXPECT_EQ(v->message, nullptr) << o;
    }
  }
}

TEST(UploadForm, RedrawTest) {
  auto a = valid_form();
  auto b = std::make_unique<qm_gui_upload>(*a);
  EXPECT_TRUE(qm_gui_upload_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_gui_upload_equal(a.get(), nullptr));
  EXPECT_TRUE(qm_gui_upload_equal(a.get(), a.get()));
  EXPECT_TRUE(qm_gui_upload_equal(a.get(), b.get()));
  b->rate_ns = 77;
  b->rate_bytes = 99;
  EXPECT_TRUE(qm_gui_upload_equal(a.get(), b.get()));
  // The same text at another address is equal.
  static const char other[] = "UPLOADING";
  a->message = "UPLOADING";
  b->message = other;
  EXPECT_TRUE(qm_gui_upload_equal(a.get(), b.get()));
  b->message = nullptr;
  EXPECT_FALSE(qm_gui_upload_equal(a.get(), b.get()));
  b->message = a->message;
  a->rate_Bps = b->rate_Bps = __builtin_nan("");
  EXPECT_FALSE(qm_gui_upload_equal(a.get(), b.get()));
  a->rate_Bps = b->rate_Bps = 1;
  b->secret[0] = 'x';
  EXPECT_FALSE(qm_gui_upload_equal(a.get(), b.get()));
  b->secret[0] = 0;
  // Links beyond the count are not compared.
  b->links[5].mobile = true;
  EXPECT_TRUE(qm_gui_upload_equal(a.get(), b.get()));
  b->link_count = 6;
  a->link_count = 6;
  EXPECT_FALSE(qm_gui_upload_equal(a.get(), b.get()));
}

// --- upload.txt -----------------------------------------------------------------------------

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UploadFile, RoundTripKeepsOnlyTheNonSecretFields) {
  qmtest::TempDir dir;
  const std::string path = dir.path() + "/upload.txt";
  auto v = valid_form();
  two_links(v.get());
  v->link = 2;
  snprintf(v->region, sizeof v->region, "eu-west-1");
  snprintf(v->profile, sizeof v->profile, "work.2");
  v->keys_open = true;
  EXPECT_TRUE(type(v.get(), QM_UP_SECRET, "SECRETSECRET"));
  ASSERT_TRUE(qm_gui_upload_save(v.get(), path.c_str()));
  EXPECT_EQ(qmtest::read_file(path),
            "endpoint=https://s3.example.com\nregion=eu-west-1\nbucket=media\nprofile=work.2\n"
            "link=usb0\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"upload.txt"});

  auto w = fresh();
  ASSERT_TRUE(qm_gui_upload_load(w.get(), path.c_str()));
  EXPECT_STREQ(w->endpoint, "https://s3.example.com");
  EXPECT_STREQ(w->region, "eu-west-1");
  EXPECT_STREQ(w->bucket, "media");
  EXPECT_STREQ(w->profile, "work.2");
  EXPECT_STREQ(w->link_name, "usb0");
  EXPECT_STREQ(w->source, "");
  EXPECT_STREQ(w->key, "");
  two_links(w.get());
  EXPECT_EQ(w->link, 2u);
}

TEST(UploadFile, LoadingIsStrict) {
  qmtest::TempDir dir;
  const std::string d = dir.path();
  auto v = fresh();
  EXPECT_TRUE(qm_gui_upload_load(v.get(), (d + "/missing.txt").c_str()));
  EXPECT_STREQ(v->profile, "default");

  ASSERT_EQ(symlink((d + "/nowhere.txt").c_str(), (d + "/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d + "/dir.txt").c_str(), 0700), 0);
  qmtest::write_file(d + "/big.txt", "bucket=big\n" + std::string(65536 - 11 + 1, '#'));
  qmtest::write_file(d + "/full.txt", "bucket=full\n" + std::string(65536 - 12, '#'));
  for (const char* bad : {"/link.txt", "/fifo.txt", "/dir.txt", "/big.txt"}) {
    auto w = fresh();
    EXPECT_FALSE(qm_gui_upload_load(w.get(), (d + bad).c_str())) << bad;
    EXPECT_STREQ(w->bucket, "") << bad;
    EXPECT_STREQ(w->region, "auto") << bad;
  }
  auto w = fresh();
  EXPECT_TRUE(qm_gui_upload_load(w.get(), (d + "/full.txt").c_str()));
  EXPECT_STREQ(w->bucket, "full");

  struct row {
    const char* what;
    std::string text;
    std::string bucket;
    std::string profile;
    std::string endpoint;
  };
  const row rows[] = {
      {"long line's tail", std::string(600 - 9, 'x') + "profile=x\nbucket=b\n", "b", "default", ""},
      {"long value", "endpoint=" + std::string(600, 'e') + "profile=x\n", "", "default", ""},
      {"profile with a dash first", "profile=-evil\n", "", "default", ""},
      {"profile with a dot first", "profile=.x\n", "", "default", ""},
      {"65-byte profile", "profile=" + std::string(65, 'p') + "\n", "", "default", ""},
      {"crlf and unknown keys", "bucket=b\r\nfoo=bar\nnoequals\nprofile=p_1\r\n", "b", "p_1", ""},
      {"value with a tab", "bucket=a\tb\n", "", "default", ""},
      {"bucket with a space", "bucket=a b\n", "", "default", ""},
      {"64-byte bucket", "bucket=" + std::string(64, 'b') + "\n", "", "default", ""},
      {"63-byte bucket, no final LF", "bucket=" + std::string(63, 'b'), std::string(63, 'b'),
       "default", ""},
      {"299-byte endpoint", "endpoint=" + std::string(299, 'e') + "\n", "", "default",
       std::string(299, 'e')},
      {"value holding '='", "endpoint=https://h/?a=b\n", "", "default", "https://h/?a=b"},
      {"NUL in a line", std::string("bucket=a\0b\n", 11), "", "default", ""},
  };
  for (const row& r : rows) {
    qmtest::write_file(d + "/u.txt", r.text);
    auto x = fresh();
    EXPECT_TRUE(qm_gui_upload_load(x.get(), (d + "/u.txt").c_str())) << r.what;
    EXPECT_EQ(std::string(x->bucket), r.bucket) << r.what;
    EXPECT_EQ(std::string(x->profile), r.profile) << r.what;
    EXPECT_EQ(std::string(x->endpoint), r.endpoint) << r.what;
  }
}

// An upload.txt kept as a symbolic link to a file of the user is read, and saved by replacing
// that file beside itself; the link stays.
TEST(UploadFile, ReadAndSavedThroughASymbolicLink) {
  qmtest::TempDir state, dots;
  const std::string link = state.path() + "/upload.txt", real = dots.path() + "/upload.txt";
  qmtest::write_file(real, "bucket=fromfile\nprofile=work\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  auto v = fresh();
  ASSERT_TRUE(qm_gui_upload_load(v.get(), link.c_str()));
  EXPECT_STREQ(v->bucket, "fromfile");
  EXPECT_STREQ(v->profile, "work");
  snprintf(v->bucket, sizeof v->bucket, "changed");
  ASSERT_TRUE(qm_gui_upload_save(v.get(), link.c_str()));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qmtest::read_file(real), "endpoint=\nregion=auto\nbucket=changed\nprofile=work\nlink=\n");
  EXPECT_EQ(files_in(state.path()), std::vector<std::string>{"upload.txt"});
  EXPECT_EQ(files_in(dots.path()), std::vector<std::string>{"upload.txt"});
  // A link that leads nowhere is neither read nor replaced by a plain file.
  ASSERT_EQ(unlink(real.c_str()), 0);
  EXPECT_FALSE(qm_gui_upload_load(v.get(), link.c_str()));
  EXPECT_FALSE(qm_gui_upload_save(v.get(), link.c_str()));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(files_in(dots.path()).empty());
}

TEST(UploadFile, AnAbsentLinkIsKeptAndWrittenBack) {
  qmtest::TempDir dir;
  const std::string path = dir.path() + "/upload.txt";
  qmtest::write_file(path, "link=wwan7\n");
  auto v = fresh();
  ASSERT_TRUE(qm_gui_upload_load(v.get(), path.c_str()));
  two_links(v.get());
  EXPECT_EQ(v->link, 0u);
  EXPECT_STREQ(v->link_name, "wwan7");
  ASSERT_TRUE(qm_gui_upload_save(v.get(), path.c_str()));
  EXPECT_NE(qmtest::read_file(path).find("\nlink=wwan7\n"), std::string::npos);
}

qm_state_step g_fail_at;
int fail_step(qm_state_step step) { return step == g_fail_at ? ENOSPC : 0; }

TEST(UploadFile, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  qmtest::TempDir dir;
  const std::string path = dir.path() + "/upload.txt";
  const std::string old = "endpoint=https://old.example\nregion=auto\nbucket=old\nprofile=default\nlink=\n";
  qmtest::write_file(path, old, 0600);
  auto v = valid_form();
  qm_state_file_set_fault(fail_step);
  for (qm_state_step at : {qm_state_step::create, qm_state_step::write, qm_state_step::fsync,
                           qm_state_step::close, qm_state_step::rename}) {
    g_fail_at = at;
    EXPECT_FALSE(qm_gui_upload_save(v.get(), path.c_str())) << static_cast<int>(at);
    EXPECT_EQ(qmtest::read_file(path), old) << static_cast<int>(at);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"upload.txt"}) << static_cast<int>(at);
  }
  qm_state_file_set_fault(nullptr);
  EXPECT_TRUE(qm_gui_upload_save(v.get(), path.c_str()));
  EXPECT_NE(qmtest::read_file(path), old);
  // A folder that does not exist: false, nothing created.
  EXPECT_FALSE(qm_gui_upload_save(v.get(), (dir.path() + "/no/upload.txt").c_str()));
}

// --- screen ---------------------------------------------------------------------------------

struct drawn {
  std::string text;
  int32_t x, y;
  uint32_t rgb;
};

std::vector<drawn> texts_of(const qm_gui_upload* v) {
  auto f = std::make_unique<qm_frame>();
  std::vector<drawn> out;
  for (const qm_draw_entry& e : qmtest::ui_draw_logged(f.get(), [&](qm_frame* g) { qm_render_upload(g, v); }))
    if (e.kind == qm_draw_kind::text) out.push_back({e.text, e.x, e.y, e.rgb});
  return out;
}

const drawn* find(const std::vector<drawn>& t, const std::string& s) {
  for (const drawn& d : t)
    if (d.text == s) return &d;
  return nullptr;
}

TEST(UploadScreen, StatusLineLinkTextAndNotes) {
  auto v = valid_form();
  v->message = "UPLOADING";
  auto t = texts_of(v.get());
  ASSERT_NE(find(t, "UPLOADING"), nullptr);
  EXPECT_EQ(find(t, "UPLOADING")->y, 494);
  EXPECT_EQ(find(t, "UPLOADING")->rgb, QM_COLOR_VALUE);
  v->focus = QM_UP_KEYS;
  qm_gui_upload_activate(v.get());
  t = texts_of(v.get());
  ASSERT_NE(find(t, "ENTER THE ACCESS KEY AND THE SECRET KEY"), nullptr);
  EXPECT_EQ(find(t, "ENTER THE ACCESS KEY AND THE SECRET KEY")->y, 632);
  EXPECT_NE(find(t, "PASTE THE SECRET KEY"), nullptr);

  // Büro-WLAN shows as Bro-WLAN; a phone's three notes.
  v = valid_form();
  const qm_observation obs = qmui::make_observation(
      {{.index = 4, .name = "wlp2s0", .label = "B\xC3\xBCro-WLAN"}, {.index = 5, .name = "ph0", .label = "iPhone"}});
  qm_gui_upload_inventory(v.get(), &obs);
  v->link = 1;
  EXPECT_NE(find(texts_of(v.get()), "< wlp2s0  Bro-WLAN >"), nullptr);
  // 30 ASCII bytes stand whole; more are cut to 29 and '~'.
  snprintf(v->links[0].label, sizeof v->links[0].label, "%s", "\xC3\xA9" "Thunderbolt Ethernet Adapter 1");
  EXPECT_NE(find(texts_of(v.get()), "< wlp2s0  Thunderbolt Ethernet Adapter 1 >"), nullptr);
  snprintf(v->links[0].label, sizeof v->links[0].label, "%s", "Thunderbolt Ethernet Adapter 10");
  EXPECT_NE(find(texts_of(v.get()), "< wlp2s0  Thunderbolt Ethernet Adapter ~ >"), nullptr);
  v->link = 2;
  EXPECT_NE(find(texts_of(v.get()), "PHONE: NO MOBILE DATA LIMIT (SETTINGS)"), nullptr);
  v->mobile_limit_bytes = 1'999'999'999;
  EXPECT_NE(find(texts_of(v.get()), "PHONE: AT MOST 1999 MB PER UPLOAD (SETTINGS)"), nullptr);
  v->links[1].mobile_off = true;
  EXPECT_NE(find(texts_of(v.get()), "MOBILE DATA IS OFF FOR THIS PHONE (DOWNLOAD TAB)"), nullptr);
  v->link = 0;
  t = texts_of(v.get());
  EXPECT_NE(find(t, "< OS DEFAULT ROUTE >"), nullptr);
  EXPECT_EQ(find(t, "MOBILE DATA IS OFF FOR THIS PHONE (DOWNLOAD TAB)"), nullptr);
}

TEST(UploadScreen, ProgressPartsRatesAndHttpLine) {
  auto v = valid_form();
  qm_gui_upload_started(v.get(), false);
  qm_gui_upload_progress(v.get(), 0, 100'000'000, kSec);
  auto t = texts_of(v.get());
  EXPECT_NE(find(t, "PART 0 OF 6"), nullptr);
  EXPECT_NE(find(t, "0 B OF 100.0 MB"), nullptr);
  struct rate {
    double mbit;
    const char* shown;
  };
  for (const rate& r : {rate{12.345, "12.3 MBIT/S"}, rate{123.4, "123 MBIT/S"}, rate{9.876, "9.88 MBIT/S"}}) {
    v->rate_Bps = r.mbit * 1e6 / 8;
    EXPECT_NE(find(texts_of(v.get()), r.shown), nullptr) << r.shown;
  }
  // The bar: 0x69A7FF while running, 0x42D6B4 after the end.
  auto f = std::make_unique<qm_frame>();
  auto pixel = [&](int32_t x, int32_t y) {
    const uint8_t* p = f->px + (static_cast<size_t>(y) * QM_FRAME_WIDTH + x) * 4;
    return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
  };
  v->done = 50'000'000;
  qm_render_upload(f.get(), v.get());
  EXPECT_EQ(pixel(100, 494 + 26 + 5), QM_COLOR_UPLOAD);
  EXPECT_EQ(pixel(800, 494 + 26 + 5), 0x101B2Bu);
  qm_gui_upload_finished(v.get(), QM_UPLOAD_SERVER_ERROR, 500, true, false);
  qm_render_upload(f.get(), v.get());
  EXPECT_EQ(pixel(100, 494 + 26 + 16 + 5), QM_COLOR_ACCENT);
  t = texts_of(v.get());
  EXPECT_NE(find(t, "HTTP 500"), nullptr);
  EXPECT_EQ(find(t, "UPLOAD FAILED - SERVER ERROR")->rgb, QM_COLOR_WARNING);
  EXPECT_EQ(find(t, "12.3 MBIT/S"), nullptr);
  EXPECT_EQ(find(t, "123 MBIT/S"), nullptr);
  EXPECT_NE(find(t, "JOURNAL KEPT: START RESUMES, DELETE UPLOAD REMOVES THE PARTS"), nullptr);
  EXPECT_NE(find(t, "PART 2 OF 6"), nullptr);
  v->done = v->total;
  EXPECT_NE(find(texts_of(v.get()), "PART 6 OF 6"), nullptr);
  // More bytes than the file has: the bar stays inside its box.
  v->done = 3 * v->total;
  qm_render_upload(f.get(), v.get());
  EXPECT_EQ(pixel(1010, 494 + 26 + 16 + 5), QM_COLOR_ACCENT);
  EXPECT_EQ(pixel(1011, 494 + 26 + 16 + 5), QM_COLOR_RULE);
  EXPECT_EQ(pixel(1020, 494 + 26 + 16 + 5), 0u);
  EXPECT_NE(find(texts_of(v.get()), "PART 6 OF 6"), nullptr);
  // The HTTP line only for 5 and 13 with a status.
  for (int32_t o = 1; o <= 14; ++o) {
    qm_gui_upload_finished(v.get(), o, 403, false, o == 1);
    t = texts_of(v.get());
    EXPECT_EQ(find(t, "HTTP 403") != nullptr, o == 5 || o == 13) << o;
    EXPECT_EQ(find(t, "RESUMED FROM THE JOURNAL: PARTS ALREADY ON THE SERVER WERE NOT SENT AGAIN") != nullptr,
              o == 1) << o;
    EXPECT_EQ(find(t, qm_gui_upload_outcome_message(o))->rgb, o == 1 ? QM_COLOR_ACCENT : QM_COLOR_WARNING);
  }
  qm_gui_upload_finished(v.get(), QM_UPLOAD_REFUSED, 0, false, false);
  EXPECT_EQ(find(texts_of(v.get()), "HTTP 0"), nullptr);
}

// Beyond the fit check: no text of the tab runs past the content's right edge (x 1012) or into
// the footer, in any language.
TEST(UploadScreen, TextsStayInsideTheContentColumn) {
  LocaleGuard guard(0);
  auto f = std::make_unique<qm_frame>();
  for (const qmui::UiShot& s : qmui::upload_shots())
    for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
      qm_ui_set_locale(l);
      for (const qm_draw_entry& e : qmtest::ui_draw_logged(f.get(), s.draw)) {
        if (e.kind != qm_draw_kind::text || e.box.w == 0 || e.y < QM_CONTENT_TOP + 10 ||
            e.y >= QM_FOOTER_TOP)
          continue;
        EXPECT_LE(e.box.x + e.box.w, 1012) << s.name << " " << qm_locale_codes[l] << ": " << e.text;
        EXPECT_LE(e.box.y + e.box.h, QM_FOOTER_TOP) << s.name << " " << qm_locale_codes[l] << ": " << e.text;
      }
    }
}

}  // namespace
