// Folder and file chooser against a real file system made in a temporary folder: listings,
// links, limits, navigation, creation errors, keys, clicks, scrolling and the overlay.
#include "ui/chooser/chooser.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/support.h"
#include "frame_probe.h"
#include "screen_fixtures.h"
#include "ui/core/catalog.h"
#include "ui/core/text.h"

namespace {

using qmui::find_text;
using qmui::texts_drawn;

// The temporary stream is closed at the end of the statement, so the file and its one byte are
// there on return.
void touch(const std::string& p) { std::ofstream(p) << "x"; }
// A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
void mk(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

// Copies the first count names, folders and files alike, in the order the chooser shows them.
std::vector<std::string> listed(const qm_folder_browser& b) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < b.count; ++i) out.push_back(b.names[i]);
  return out;
}

// Gives a test its own temporary folder and a chooser on the heap, as the struct carries its whole
// listing inline.
struct Chooser : ::testing::Test {
  qmtest::TempDir dir;
  std::unique_ptr<qm_folder_browser> b = std::make_unique<qm_folder_browser>();
  // All zero means closed, no error and no scan callback. Without a callback, opening and entering
  // list the folder before they return, which most tests here count on.
  void SetUp() override { memset(b.get(), 0, sizeof *b); }
  std::string at(const std::string& rel) const { return dir / rel; }
};

// Covers what is left out as well: dot names, the pipe and the dangling link do not appear. Links
// are followed, so linkdir stands among the folders and linkfile among the files.
TEST_F(Chooser, ListsFoldersThenFilesSortedWithoutHiddenOnes) {
  mk(at("b"));
  mk(at("A"));
  mk(at(".git"));
  touch(at("z.txt"));
  touch(at("Y.pdf"));
  touch(at(".hidden"));
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink(at("A").c_str(), at("linkdir").c_str()), 0);
  ASSERT_EQ(symlink(at("z.txt").c_str(), at("linkfile").c_str()), 0);
  ASSERT_EQ(symlink(at("missing").c_str(), at("dangling").c_str()), 0);
  ASSERT_TRUE(qm_fb_open_file(b.get(), dir.path().c_str(), "/"));
  // Sorting ignores case within folders and within files: by bytes "Y.pdf" would come before
  // "linkfile".
  EXPECT_EQ(listed(*b),
            (std::vector<std::string>{"A", "b", "linkdir", "linkfile", "Y.pdf", "z.txt"}));
  EXPECT_EQ(b->folder_count, 3u);
  EXPECT_TRUE(b->complete);
  // Folders fill the indexes below folder_count, so with 3 of them index 2 is the last folder and
  // index 3 the first file.
  EXPECT_FALSE(qm_fb_is_file(b.get(), 2));
  EXPECT_TRUE(qm_fb_is_file(b.get(), 3));
  ASSERT_TRUE(qm_fb_open(b.get(), dir.path().c_str(), "/"));
  // In folder mode the files are not listed at all, not merely dimmed.
  EXPECT_EQ(listed(*b), (std::vector<std::string>{"A", "b", "linkdir"}));
  EXPECT_FALSE(qm_fb_is_file(b.get(), 0));
}

// 1030 folders exceed the 1024 entries a listing holds. As folders go first, they use up all the
// room and the file is left out with the six surplus folders.
TEST_F(Chooser, LimitsOfTheListing) {
  for (int i = 0; i < 1030; ++i) mk(at(qmtest::cat("d", std::to_string(i))));
  // 255 bytes is the longest name common Linux file systems take; with its terminator it fills a
  // 256-byte entry exactly.
  const std::string longest(255, 'L');
  touch(at(longest));
  ASSERT_TRUE(qm_fb_open_file(b.get(), dir.path().c_str(), nullptr));
  EXPECT_EQ(b->count, 1024u);
  EXPECT_EQ(b->folder_count, 1024u);
  EXPECT_TRUE(b->truncated);
  // A null home becomes the root.
  EXPECT_STREQ(b->home, "/");
  // The 255-byte name is listed once there is room.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rmdir(at(qmtest::cat("d", std::to_string(i))).c_str()), 0);
  ASSERT_TRUE(qm_fb_list(b.get()));
  EXPECT_FALSE(b->truncated);
  // 1030 less the 10 removed leaves 1020 folders; the file makes 1021 and sits last, at index
  // 1020.
  EXPECT_EQ(b->count, 1021u);
  EXPECT_EQ(std::string(b->names[1020]), longest);
}

TEST_F(Chooser, StartFolderFallsBackToTheNearestExistingAncestorOrHome) {
  mk(at("x"));
  // Prepare settles the path and opens the chooser but lists nothing yet, hence scanning. The
  // start path is cut back part by part until a folder exists: here "thing", "such" and "no" go
  // and x remains.
  qm_fb_prepare(b.get(), at("x/no/such/thing").c_str(), "/home", QM_FB_FOLDER);
  EXPECT_EQ(std::string(b->path), at("x"));
  EXPECT_TRUE(b->scanning);
  EXPECT_TRUE(b->open);
  // An empty, an overlong and a relative start path have no usable ancestor and give way to home.
  qm_fb_prepare(b.get(), "", dir.path().c_str(), QM_FB_FOLDER);
  EXPECT_EQ(std::string(b->path), dir.path());
  qm_fb_prepare(b.get(), ("/" + std::string(5000, 'a')).c_str(), dir.path().c_str(), QM_FB_FOLDER);
  EXPECT_EQ(std::string(b->path), dir.path());
  qm_fb_prepare(b.get(), "relative/path", dir.path().c_str(), QM_FB_FOLDER);
  EXPECT_EQ(std::string(b->path), dir.path());
}

TEST_F(Chooser, EnterUpAndHomeWithoutACallback) {
  mk(at("Downloads"));
  mk(at("Music"));
  mk(at("Downloads/iso"));
  ASSERT_TRUE(qm_fb_open(b.get(), at("Downloads").c_str(), dir.path().c_str()));
  EXPECT_EQ(listed(*b), std::vector<std::string>{"iso"});
  // Going up highlights the folder just left, so entering it again takes one key.
  ASSERT_TRUE(qm_fb_parent(b.get()));
  EXPECT_EQ(std::string(b->path), dir.path());
  EXPECT_EQ(b->selected, 0u);  // Downloads is the first entry
  EXPECT_STREQ(b->names[b->selected], "Downloads");
  // Index 1 is Music. Coming back then highlights 1 and not 0, which shows that the highlight
  // follows the folder left and is not simply reset.
  ASSERT_TRUE(qm_fb_enter(b.get(), 1));
  EXPECT_EQ(std::string(b->path), at("Music"));
  ASSERT_TRUE(qm_fb_parent(b.get()));
  EXPECT_STREQ(b->names[b->selected], "Music");
  // False means nothing was done, and a caller has no new listing to expect.
  EXPECT_FALSE(qm_fb_go_home(b.get()));  // already there
  // The root has no parent.
  snprintf(b->path, sizeof b->path, "/");
  EXPECT_FALSE(qm_fb_parent(b.get()));
  // Home was given at open and is kept apart from path, so it still works after path was
  // overwritten.
  ASSERT_TRUE(qm_fb_go_home(b.get()));
  EXPECT_EQ(std::string(b->path), dir.path());
}

// Names with a control byte are listed as they are, drawn dim, and never handed to a form that
// would drop them: choosing or entering one keeps the chooser open with its reason.
TEST_F(Chooser, NamesWithControlBytesAreListedButNotChosen) {
  const std::vector<std::string> hostile = {"esc\x1b[31mred.txt", "new\nline.txt",
                                            "tab\tname.txt"};
  for (const std::string& n : hostile) touch(at(n));
  touch(at("usable.txt"));
  // The literal is split because 'd' and 'e' are hex digits and would otherwise be read as part of
  // the \x7f escape.
  mk(at("dir\x7f" "del"));
  mk(at("ok"));
  ASSERT_TRUE(qm_fb_open_file(b.get(), dir.path().c_str(), "/"));
  ASSERT_EQ(listed(*b), (std::vector<std::string>{"dir\x7f" "del", "ok", hostile[0], hostile[1],
                                                  hostile[2], "usable.txt"}));
  auto f = std::make_unique<qm_frame>();
  // The two folders take indexes 0 and 1, so 2 to 4 are the hostile files and 5 is usable.txt.
  for (uint64_t i = 2; i < 5; ++i) {
    SCOPED_TRACE(b->names[i]);
    b->selected = i;
    b->focus = QM_FB_FOCUS_LIST;
    // Each of the three ways to choose is tried: the key on the list, a double click and the USE
    // button. All must refuse with EILSEQ and leave the chooser open.
    EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);
    EXPECT_TRUE(b->open);
    EXPECT_EQ(b->error, EILSEQ);
    EXPECT_STREQ(b->chosen, "");
    // Cleared before each attempt, so that the EILSEQ seen next comes from that attempt.
    b->error = 0;
    // List rows start at y 292 and are 36 high, so row 2 is clicked at 292 + 72 + 5 = 369.
    EXPECT_EQ(qm_fb_pointer(b.get(), 100, 292 + 36 * static_cast<int32_t>(i) + 5, true),
              QM_FB_NOTHING);  // double click on the row
    EXPECT_EQ(b->error, EILSEQ);
    b->focus = QM_FB_FOCUS_USE;
    b->error = 0;
    EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);
    EXPECT_EQ(b->error, EILSEQ);
    EXPECT_TRUE(b->open);
    // Drawn dim, with the reason on the status line.
    auto t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_folder_browser(fr, b.get()); });
    const qmui::DrawnText* row = find_text(t, b->names[i]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rgb, 0x5C7088u);
    EXPECT_TRUE(find_text(t, "THIS NAME HOLDS CONTROL CHARACTERS; RENAME IT TO USE IT"));
  }
  // A folder whose name holds one is not entered: nothing in it could be chosen.
  b->selected = 0;
  // Entry 0 is the folder with the 0x7F byte in its name; the path staying the same shows it was
  // not entered.
  b->focus = QM_FB_FOCUS_LIST;
  b->error = 0;
  qm_fb_key_action(b.get(), QM_FB_KEY_RIGHT);
  EXPECT_EQ(b->error, EILSEQ);
  EXPECT_EQ(std::string(b->path), dir.path());
  // A plain name is chosen as before.
  b->selected = 5;
  EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_CHOSEN);
  EXPECT_EQ(std::string(b->chosen), at("usable.txt"));

  // Folder mode: a folder reached whose path holds a control byte is not handed over either.
  ASSERT_TRUE(qm_fb_open(b.get(), at("dir\x7f" "del").c_str(), "/"));
  // Opening directly at such a folder works and lists it. The refusal comes only with USE, when
  // its path would be handed over.
  b->focus = QM_FB_FOCUS_USE;
  EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);
  EXPECT_EQ(b->error, EILSEQ);
  ASSERT_TRUE(qm_fb_open(b.get(), at("ok").c_str(), "/"));
  b->focus = QM_FB_FOCUS_USE;
  EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_CHOSEN);
}

// Opens at one of 30 folders, f100 to f129, with its parent as home, then goes up to a list longer
// than the view.
TEST_F(Chooser, GoingUpBringsTheFolderLeftIntoView) {
  for (int i = 0; i < 30; ++i) mk(at(qmtest::cat("f", std::to_string(100 + i))));
  ASSERT_TRUE(qm_fb_open(b.get(), at("f125").c_str(), dir.path().c_str()));
  ASSERT_TRUE(qm_fb_parent(b.get()));
  EXPECT_EQ(b->selected, 25u);
  // Ten rows are visible, and the list scrolls just far enough to make the highlight the last of
  // them: 25 - 10 + 1 = 16.
  EXPECT_EQ(b->scroll, 16u);
}

TEST_F(Chooser, CreationErrorsAndSuccess) {
  mk(at("have"));
  ASSERT_TRUE(qm_fb_open(b.get(), dir.path().c_str(), "/"));
  EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_TAB), QM_FB_NOTHING);
  b->focus = QM_FB_FOCUS_NEW;
  // Activating NEW only opens the name field; the folder is made by a second activate or by
  // qm_fb_create.
  qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE);
  ASSERT_TRUE(b->naming);
  struct err {
    const char* name;
    int32_t error;
    const char* message;
  };
  // Names that must be refused. "a/b" would name a folder further down, and ".dot" one that the
  // listing hides.
  const err errs[] = {
      {"have", EEXIST, "A FOLDER WITH THIS NAME ALREADY EXISTS"},
      {"", EINVAL, "NOT A VALID FOLDER NAME"},
      {"a/b", EINVAL, "NOT A VALID FOLDER NAME"},
      {".dot", EINVAL, "NOT A VALID FOLDER NAME"},
  };
  auto f = std::make_unique<qm_frame>();
  for (const err& e : errs) {
    snprintf(b->new_name, sizeof b->new_name, "%s", e.name);
    EXPECT_FALSE(qm_fb_create(b.get())) << e.name;
    EXPECT_EQ(b->error, e.error) << e.name;
    // A refused name leaves the field open, so the user can correct it.
    EXPECT_TRUE(b->naming);
    auto t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_folder_browser(fr, b.get()); });
    const auto* m = find_text(t, e.message);
    ASSERT_TRUE(m) << e.name;
    // Errors are drawn on the status line at y 648, in the same place for all four cases.
    EXPECT_EQ(m->y, 648);
    EXPECT_EQ(m->rgb, 0xEAB969u);
  }
  // Too long a path: ENAMETOOLONG, shown as the general message.
  const std::string deep = "/" + std::string(200, 'p');
  // 4000 slashes and "tmp" make 4003 bytes that still name a real folder. The separator and the
  // 100-byte name bring it to 4104, over the 4096 Linux allows for a path.
  snprintf(b->path, sizeof b->path, "%s", (std::string(4000, '/') + "tmp").c_str());
  snprintf(b->new_name, sizeof b->new_name, "%s", std::string(100, 'n').c_str());
  EXPECT_FALSE(qm_fb_create(b.get()));
  EXPECT_EQ(b->error, ENAMETOOLONG);
  // ENAMETOOLONG and ENOMEM have no text of their own and share the general one.
  EXPECT_STREQ(qm_fb_error_message(ENAMETOOLONG), "CANNOT OPEN THIS FOLDER");
  EXPECT_STREQ(qm_fb_error_message(ENOSYS), "FOLDER LIST NOT AVAILABLE ON THIS SYSTEM YET");
  EXPECT_STREQ(qm_fb_error_message(EPERM),
               "NO PERMISSION FOR THIS FOLDER (ALLOW IT IF YOUR SYSTEM ASKS)");
  EXPECT_STREQ(qm_fb_error_message(ENOENT), "FOLDER NOT FOUND");
  EXPECT_STREQ(qm_fb_error_message(ENOMEM), "CANNOT OPEN THIS FOLDER");

  // Puts the real folder back in place of the long path, so that the creation below happens in the
  // temporary folder.
  snprintf(b->path, sizeof b->path, "%s", dir.path().c_str());
  b->new_name[0] = 0;
  ASSERT_TRUE(qm_fb_text(b.get(), "new", 3));
  EXPECT_FALSE(qm_fb_text(b.get(), "x/y", 3));  // refused whole
  // 0x7F counts as a control byte and is refused in typed names as well.
  EXPECT_FALSE(qm_fb_text(b.get(), "x\x7f", 2));
  // The é is two bytes, and one backspace must take both: removing a single byte would leave "new"
  // followed by half a character.
  ASSERT_TRUE(qm_fb_text(b.get(), "\xC3\xA9", 2));
  ASSERT_TRUE(qm_fb_backspace(b.get()));
  EXPECT_STREQ(b->new_name, "new");
  ASSERT_TRUE(qm_fb_text(b.get(), "er", 2));
  // While naming, activate creates the folder whatever has the focus. NOTHING is right even on
  // success, since the chooser stays open and no choice has been made.
  EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);
  EXPECT_FALSE(b->naming);
  struct stat st;
  ASSERT_EQ(stat(at("newer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0u & 0777 & ~umask(umask(0)));
  // The listing is read again after the creation, with the new folder highlighted and the focus
  // moved to the list.
  EXPECT_STREQ(b->names[b->selected], "newer");
  EXPECT_EQ(b->focus, QM_FB_FOCUS_LIST);
  // A name cannot grow past 255 bytes.
  b->naming = true;
  b->new_name[0] = 0;
  const std::string n255(255, 'n');
  // 255 bytes fill the field up to its terminator, and one byte more is refused.
  EXPECT_TRUE(qm_fb_text(b.get(), n255.data(), n255.size()));
  EXPECT_FALSE(qm_fb_text(b.get(), "n", 1));
}

// What a background listing looks like to the chooser: the shell's callback records the
// request, the test lists and applies it.
struct Pending {
  // calls counts the requests; generation and path belong to the latest one and are what a result
  // must carry to be accepted.
  int calls = 0;
  uint32_t generation = 0;
  std::string path;
};
// Runs when the chooser wants a folder listed. The path is copied into the string, because the
// chooser's own buffer changes as the user moves on.
void record(qm_folder_browser* b, void* ctx) {
  auto* p = static_cast<Pending*>(ctx);
  ++p->calls;
  p->generation = b->generation;
  p->path = b->path;
}

// Plays the shell's part: requests arrive through the callback, and listings are handed back
// through qm_fb_apply_current, in time or too late.
TEST_F(Chooser, BackgroundListingsStaleResultsAndDecomposedNames) {
  mk(at("sub"));
  Pending p;
  // With a callback set, moving to a folder only places a request, and the chooser stays in the
  // scanning state until a matching result is applied.
  b->scan_fn = record;
  b->scan_ctx = &p;
  qm_fb_prepare(b.get(), dir.path().c_str(), "/", QM_FB_FOLDER);
  auto scan = std::make_unique<qm_fb_scan>();
  // The listing is made here directly, without the chooser; this is the work a shell would do on
  // another thread.
  ASSERT_TRUE(qm_fb_scan_path(dir.path().c_str(), QM_FB_FOLDER, scan.get()));
  // Starts as true, so that the false seen after a dropped result must have been written by the
  // call.
  bool applied = true;
  // A result for another path, or of an older generation, is dropped.
  EXPECT_FALSE(qm_fb_apply_current(b.get(), b->generation, "/elsewhere", scan.get(), &applied));
  EXPECT_FALSE(applied);
  EXPECT_FALSE(qm_fb_apply_current(b.get(), b->generation - 1, b->path, scan.get(), &applied));
  EXPECT_FALSE(applied);
  // Dropped results leave the chooser waiting for the right one.
  EXPECT_TRUE(b->scanning);
  EXPECT_TRUE(qm_fb_apply_current(b.get(), b->generation, b->path, scan.get(), &applied));
  EXPECT_TRUE(applied);
  EXPECT_EQ(listed(*b), std::vector<std::string>{"sub"});

  // While reading, only CANCEL works.
  ASSERT_TRUE(qm_fb_enter(b.get(), 0));
  // One call in all: prepare placed no request through the callback, entering "sub" did.
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.path, at("sub"));
  // A second move is refused while the first is still being read.
  EXPECT_FALSE(qm_fb_enter(b.get(), 0));
  EXPECT_FALSE(qm_fb_parent(b.get()));
  // Points on UP, HOME, NEW, USE and the first list row. None may act, as the entries in memory
  // are not those of the path shown.
  for (auto [x, y] : {std::pair{100, 210}, {300, 210}, {450, 210}, {600, 690}, {100, 300}}) {
    EXPECT_EQ(qm_fb_pointer(b.get(), x, y, true), QM_FB_NOTHING);
    EXPECT_FALSE(b->naming);
  }
  b->focus = QM_FB_FOCUS_USE;
  EXPECT_EQ(qm_fb_key_action(b.get(), QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);
  EXPECT_TRUE(b->open);
  auto f = std::make_unique<qm_frame>();
  auto t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_folder_browser(fr, b.get()); });
  EXPECT_TRUE(find_text(t, "READING FOLDER..."));
  // The entries of the folder before are still held but not drawn under the new path.
  EXPECT_FALSE(find_text(t, "sub"));
  // A failed entry goes back to the folder before with the entry highlighted.
  qm_fb_scan failed{};
  failed.error = EACCES;
  // The two results differ: applied says the listing was the current one and was taken, the return
  // value whether it could be read. Here it was taken but carries an error.
  ASSERT_FALSE(qm_fb_apply_current(b.get(), p.generation, p.path.c_str(), &failed, &applied));
  EXPECT_TRUE(applied);
  EXPECT_EQ(std::string(b->path), dir.path());
  EXPECT_EQ(b->error, EACCES);
  // The list of the folder before is back without another listing being handed in.
  EXPECT_EQ(listed(*b), std::vector<std::string>{"sub"});

  // Creating a folder typed with a precomposed Ü finds the entry a file system lists
  // decomposed.
  b->naming = true;
  // Split for the same reason as the 0x7F name above: 'b' and 'e' would extend the \x9C escape.
  snprintf(b->new_name, sizeof b->new_name,
           "\xC3\x9C"
           "ber");
  // The folder is really made on disk, and a new listing is requested through the callback, which
  // gives p the generation used below.
  ASSERT_TRUE(qm_fb_create(b.get()));
  const std::string nfd =
      "U\xCC\x88"
      "ber";
  // Fills in by hand what a decomposing file system would report: "sub" first, then U, the
  // combining diaeresis and "ber".
  snprintf(scan->names[0], sizeof scan->names[0], "%s", "sub");
  snprintf(scan->names[1], sizeof scan->names[1], "%s", nfd.c_str());
  scan->count = scan->folder_count = 2;
  ASSERT_TRUE(qm_fb_apply_current(b.get(), p.generation, p.path.c_str(), scan.get(), &applied));
  // Typed and listed bytes differ (C3 9C against 55 CC 88), so the entry is found only if both are
  // brought to the same form before comparing.
  EXPECT_EQ(b->selected, 1u);
  // CANCEL still cancels while reading.
  ASSERT_TRUE(qm_fb_go_home(b.get()));
  // Going home placed a request nobody answers, so this click falls while the folder is still
  // being read.
  EXPECT_EQ(qm_fb_pointer(b.get(), 800, 690, false), QM_FB_CANCELLED);
  EXPECT_FALSE(b->open);
}

// Python's unicodedata serves as the independent reference, so this test needs /usr/bin/python3 on
// the machine.
TEST(ChooserNfd, MatchesPythonUnicodedata) {
  const std::string letters = "ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜàáâãäåçèéêëìíîïñòóôõöùúûüĄąĆćĘęŃńŚśŹźŻż";
  auto r = qmtest::run({"/usr/bin/python3", "-c",
                        "import sys,unicodedata;sys.stdout.write(unicodedata.normalize('NFD',"
                        "sys.stdin.read()))"},
                       letters);
  ASSERT_EQ(r.status, 0) << r.err;
  char out[512];
  qm_fb_norm_nfd(out, letters.c_str());
  EXPECT_EQ(std::string(out), r.out);
  // Letters outside the table are copied as they are (ÿ too, though it has a decomposition).
  const std::string kept = "ÆÐ×ØßÿŁłx\xff";
  // Copying unchanged includes the lone 0xFF byte, which is not UTF-8 at all: a file name may hold
  // any byte but '/' and the terminator.
  qm_fb_norm_nfd(out, kept.c_str());
  EXPECT_EQ(std::string(out), kept);
  // Output stops before a piece that does not fit.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "\xC3\x9C";  // Ü, three bytes each decomposed
  qm_fb_norm_nfd(out, many.c_str());
  // 511 bytes fit before the terminator. 170 letters take 510, and the next is left out whole,
  // although its plain U would still fit.
  EXPECT_EQ(strlen(out), 510u);
}

// The child does the checks and reports through its exit code, as a failed gtest assertion there
// would not reach the parent.
TEST_F(Chooser, FolderWithoutReadPermissionAsAnotherUser) {
  // As root the kernel grants every access: the case runs in a child that became nobody.
  mk(at("open"));
  mk(at("locked"));
  // The other user must be able to list and pass through the temporary folder, whatever mode it
  // was created with.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("locked").c_str(), 0300), 0);  // no read permission
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once the user is no longer root, setgid is refused. Code 10
    // also results when the test is started without the right to switch users.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto c = std::make_unique<qm_folder_browser>();
    memset(c.get(), 0, sizeof *c);
    // The child leaves through _exit with a code per step. A normal return would run the fixture's
    // destructors and carry on with the test program in a second process.
    if (!qm_fb_open(c.get(), dir.path().c_str(), "/")) _exit(11);
    if (c->count != 2 || strcmp(c->names[0], "locked") != 0) _exit(12);
    // Entering the locked folder must fail and leave path, list and highlight as they were, with
    // EACCES as the reason.
    if (qm_fb_enter(c.get(), 0)) _exit(13);
    if (strcmp(c->path, dir.path().c_str()) != 0) _exit(14);
    if (c->error != EACCES || c->selected != 0 || c->count != 2) _exit(15);
    if (strcmp(qm_fb_error_message(c->error),
               "NO PERMISSION FOR THIS FOLDER (ALLOW IT IF YOUR SYSTEM ASKS)") != 0)
      _exit(16);
    // Opening at it shows an empty list with the error.
    memset(c.get(), 0, sizeof *c);
    // Here there is no earlier folder to return to, so the list is empty and the error stays.
    if (qm_fb_open(c.get(), at("locked").c_str(), "/") || c->count != 0 || c->error != EACCES)
      _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A value other than 0 names the step in the child that failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Chooser, KeysMoveFocusAndHighlight) {
  for (int i = 0; i < 25; ++i) mk(at(qmtest::cat("k", std::to_string(100 + i))));
  touch(at("file.txt"));
  ASSERT_TRUE(qm_fb_open_file(b.get(), dir.path().c_str(), "/"));
  // 25 folders, k100 to k124, take indexes 0 to 24, and the file is index 25.
  ASSERT_EQ(b->count, 26u);
  auto key = [&](int32_t k) { return qm_fb_key_action(b.get(), k); };
  // Up from the first entry leaves the list for the button row above it.
  key(QM_FB_KEY_UP);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_UP);
  key(QM_FB_KEY_RIGHT);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_HOME);
  // Two steps right from HOME end on NEW, which is the last button and does not wrap round.
  key(QM_FB_KEY_RIGHT);
  key(QM_FB_KEY_RIGHT);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_NEW);
  key(QM_FB_KEY_UP);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_NEW);
  key(QM_FB_KEY_DOWN);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_LIST);
  key(QM_FB_KEY_PAGE_DOWN);
  key(QM_FB_KEY_PAGE_DOWN);
  // A page is ten rows, so two pages go from 0 to 20, and the view follows with 20 as its last
  // row: 20 - 10 + 1 = 11.
  EXPECT_EQ(b->selected, 20u);
  EXPECT_EQ(b->scroll, 11u);
  key(QM_FB_KEY_PAGE_DOWN);
  // 20 + 10 would be 30 and is held at the last entry.
  EXPECT_EQ(b->selected, 25u);
  // Down from the last entry leaves the list for the USE and CANCEL buttons.
  key(QM_FB_KEY_DOWN);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_USE);
  key(QM_FB_KEY_RIGHT);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_CANCEL);
  key(QM_FB_KEY_TAB);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_LIST);  // tab from CANCEL wraps to the list
  b->focus = QM_FB_FOCUS_CANCEL;
  key(QM_FB_KEY_UP);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_LIST);
  // The highlight survives the trip to the buttons, so coming back lands on the same entry.
  EXPECT_EQ(b->selected, 25u);
  key(QM_FB_KEY_PAGE_UP);
  key(QM_FB_KEY_PAGE_UP);
  key(QM_FB_KEY_PAGE_UP);
  // 25, 15, 5, then held at 0 instead of going below it.
  EXPECT_EQ(b->selected, 0u);
  EXPECT_EQ(b->scroll, 0u);
  // Right enters a folder, left goes back up with it highlighted.
  key(QM_FB_KEY_RIGHT);
  EXPECT_EQ(std::string(b->path), at("k100"));
  key(QM_FB_KEY_LEFT);
  EXPECT_EQ(std::string(b->path), dir.path());
  // Activate on a file chooses it; the choice is the joined path.
  b->selected = 25;
  key(QM_FB_KEY_RIGHT);  // files are not entered
  EXPECT_EQ(std::string(b->path), dir.path());
  // The same key enters a folder but chooses a file, and choosing closes the chooser.
  EXPECT_EQ(key(QM_FB_KEY_ACTIVATE), QM_FB_CHOSEN);
  EXPECT_EQ(std::string(b->chosen), at("file.txt"));
  EXPECT_FALSE(b->open);
  EXPECT_EQ(key(QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);  // closed
  // Folder mode: activate enters, USE chooses the folder shown, escape cancels.
  ASSERT_TRUE(qm_fb_open(b.get(), dir.path().c_str(), "/"));
  // In folder mode activate on an entry enters it; a folder is chosen with USE once it is the one
  // shown.
  EXPECT_EQ(key(QM_FB_KEY_ACTIVATE), QM_FB_NOTHING);
  EXPECT_EQ(std::string(b->path), at("k100"));
  b->focus = QM_FB_FOCUS_USE;
  EXPECT_EQ(key(QM_FB_KEY_ACTIVATE), QM_FB_CHOSEN);
  EXPECT_EQ(std::string(b->path), at("k100"));
  ASSERT_TRUE(qm_fb_open(b.get(), dir.path().c_str(), "/"));
  EXPECT_EQ(key(QM_FB_KEY_BACKSPACE), QM_FB_NOTHING);  // up
  EXPECT_EQ(key(QM_FB_KEY_ESCAPE), QM_FB_CANCELLED);
}

// The state is filled in by hand with no listing made, so that hits depend on the geometry and the
// counts alone.
TEST_F(Chooser, PointerRowsAndScrolling) {
  b->open = true;
  b->complete = true;
  b->count = 3;
  for (int i = 0; i < 3; ++i) snprintf(b->names[i], 256, "e%d", i);
  snprintf(b->path, sizeof b->path, "%s", dir.path().c_str());
  snprintf(b->home, sizeof b->home, "%s", dir.path().c_str());  // HOME has nothing to do
  struct hit {
    int32_t x, y;
    uint64_t selected;
  };
  // Row 0 covers y 292 to 327, row 1 starts at 328 and row 2 at 364. A miss keeps the highlight: x
  // 27 lies left of the list, and y 400 falls on row 3, which three entries do not fill.
  for (const hit& h : {hit{100, 300, 0},
                       {100, 327, 0},
                       {100, 330, 1},
                       {1011, 364, 2},
                       {27, 300, 2},
                       {100, 400, 2}}) {
    EXPECT_EQ(qm_fb_pointer(b.get(), h.x, h.y, false), QM_FB_NOTHING);
    EXPECT_EQ(b->selected, h.selected) << h.x << "," << h.y;
  }
  // The name field takes the place of the first row and pushes the entries down by 36, so entry 0
  // now starts at 328.
  b->naming = true;
  b->selected = 2;
  qm_fb_pointer(b.get(), 100, 300, false);  // the name row, not a list row
  EXPECT_EQ(b->selected, 2u);
  qm_fb_pointer(b.get(), 100, 328, false);
  EXPECT_EQ(b->selected, 0u);
  // NEW keeps naming on, UP and HOME switch it off.
  qm_fb_pointer(b.get(), 396, 196, false);
  EXPECT_TRUE(b->naming);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_NEW);
  // HOME leads to the folder already shown, yet the click still ends naming and takes the focus.
  qm_fb_pointer(b.get(), 387, 235, false);
  EXPECT_FALSE(b->naming);
  EXPECT_EQ(b->focus, QM_FB_FOCUS_HOME);
  EXPECT_EQ(qm_fb_pointer(b.get(), 540, 670, false), QM_FB_CHOSEN);
  // Choosing closed the chooser, and a closed one ignores input, so it is opened again before the
  // next click.
  b->open = true;
  EXPECT_EQ(qm_fb_pointer(b.get(), 1011, 713, false), QM_FB_CANCELLED);
  b->open = true;
  EXPECT_EQ(qm_fb_pointer(b.get(), 775, 690, false), QM_FB_NOTHING);  // between the buttons

  b->count = 25;
  b->scroll = 2;
  qm_fb_scroll(b.get(), -5);
  EXPECT_EQ(b->scroll, 0u);
  qm_fb_scroll(b.get(), 100);
  // 25 entries less the ten visible rows leave 15 as the furthest scroll.
  EXPECT_EQ(b->scroll, 15u);
  b->count = 4;
  qm_fb_scroll(b.get(), 3);
  // Four entries fit the view, so there is nothing to scroll and the old offset is dropped as
  // well.
  EXPECT_EQ(b->scroll, 0u);
}

TEST_F(Chooser, EqualityAndTheOverlay) {
  auto c = std::make_unique<qm_folder_browser>();
  memset(c.get(), 0, sizeof *c);
  snprintf(b->names[0], 256, "x");
  b->count = 1;
  // Equality is about what would be drawn: two closed choosers are equal even though their counts
  // and names differ.
  EXPECT_TRUE(qm_folder_browser_equal(b.get(), c.get()));  // both closed
  EXPECT_FALSE(qm_folder_browser_equal(b.get(), nullptr));
  b->open = c->open = true;
  EXPECT_FALSE(qm_folder_browser_equal(b.get(), c.get()));
  c->count = 1;
  snprintf(c->names[0], 256, "x");
  EXPECT_TRUE(qm_folder_browser_equal(b.get(), c.get()));
  snprintf(b->home, sizeof b->home, "/h");  // not shown
  EXPECT_TRUE(qm_folder_browser_equal(b.get(), c.get()));
  snprintf(b->new_name, sizeof b->new_name, "n");  // shown only while naming
  EXPECT_TRUE(qm_folder_browser_equal(b.get(), c.get()));
  b->naming = c->naming = true;
  // new_name differs ("n" against empty) and now matters, since the field is on screen.
  EXPECT_FALSE(qm_folder_browser_equal(b.get(), c.get()));

  // The error and the "more folders" note on lines of their own.
  auto f = std::make_unique<qm_frame>();
  b->naming = false;
  b->error = EACCES;
  b->truncated = true;
  auto t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_folder_browser(fr, b.get()); });
  const auto* note = find_text(t, "MORE FOLDERS THAN SHOWN; OPEN A SUBFOLDER TO NARROW DOWN");
  ASSERT_TRUE(note);
  // The error takes the status line at y 648 and moves the note to 662; without an error the note
  // moves up to 648.
  EXPECT_EQ(note->y, 662);
  b->error = 0;
  t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_folder_browser(fr, b.get()); });
  note = find_text(t, "MORE FOLDERS THAN SHOWN; OPEN A SUBFOLDER TO NARROW DOWN");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->y, 648);
  // A long new name shows its end, the caret after it, clear of the hint.
  b->naming = true;
  // 255 bytes, the longest name the field takes and far more than the row can show.
  snprintf(b->new_name, sizeof b->new_name, "%s", (std::string(250, 'a') + "TAIL!").c_str());
  // The hint differs in length between languages and shares the row with the name, so the room
  // left for the name has to be checked in all of them.
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    qm_ui_set_locale(l);
    t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_folder_browser(fr, b.get()); });
    const qmui::DrawnText* name = nullptr;
    for (const auto& d : t)
      if (d.y == 301 && d.x == 76) name = &d;
    ASSERT_TRUE(name) << l;
    // The front of the name is cut, not its end, so the user sees what is being typed.
    EXPECT_EQ(name->text.substr(name->text.size() - 5), "TAIL!");
    const char* hint = qm_tr("NEW FOLDER NAME / ENTER CREATE / ESC CANCEL");
    // The hint ends at x 1002 with 6 pixels to a cell, the name has 12 to a cell. The English hint
    // is 43 cells and starts at 744, so the caret may stand at 734 at most, which leaves room for
    // 54 cells of name.
    const int32_t hint_x = 1002 - 6 * static_cast<int32_t>(qm_text_cells(hint));
    const int32_t caret = 78 + 12 * static_cast<int32_t>(qm_text_cells(name->text.c_str()));
    EXPECT_LE(caret + 2, hint_x - 8) << l;
    EXPECT_EQ(qmui::pixel(*f, caret, 305), 0x42D6B4u) << l;
  }
  qm_ui_set_locale(0);
  // Closed: nothing drawn.
  b->open = false;
  // A background no drawing here uses, so that a pixel painted by a closed chooser would stand
  // out.
  memset(f->px, 0x11, sizeof f->px);
  qm_render_folder_browser(f.get(), b.get());
  EXPECT_EQ(qmui::pixel(*f, 500, 500), 0x111111u);
}

}  // namespace
