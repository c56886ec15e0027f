// The command line of quaymarten-gui, its window-less modes and the observation report.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "common/netns.h"
#include "common/support.h"
#include "platform/png.h"

namespace {

// Captures what the report writer prints for one name, using a memory stream in place of a file.
std::string report_text(const char* text) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  qm_gui_report_text(f, text, 200);
  // buf and len are settled by the close, so they are read after it. The buffer then belongs to
  // the caller, hence the free below.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Environment for the program runs. Leak checking is off so that a sanitizer report cannot alter
// the exit status or the stderr text compared here, and the state folder points to a path that
// should not exist, away from the user's own.
std::map<std::string, std::string> quiet_env() {
  return {{"ASAN_OPTIONS", "detect_leaks=0"}, {"QUAYMARTEN_STATE_DIR", "/nonexistent-qm-state"}};
}

}  // namespace

// Both ends of the range are accepted: 0.2 and 60 pass, 0.19 and 60.5 do not. A bad number gives
// bad_smoke, while a wrong count of words gives usage. An unknown render state such as "upload"
// still parses as render; the program refuses it later.
TEST(GuiArgs, Table) {
  struct Case {
    std::vector<const char*> argv;
    qm_gui_mode mode;
    double seconds;
  } cases[] = {
      {{"gui"}, qm_gui_mode::window, 0},
      {{"gui", "--smoke", "0.2"}, qm_gui_mode::smoke, 0.2},
      {{"gui", "--smoke", "60"}, qm_gui_mode::smoke, 60},
      {{"gui", "--smoke", "2"}, qm_gui_mode::smoke, 2},
      {{"gui", "--smoke", "0.19"}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke", "60.5"}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke", "5s"}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke", "inf"}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke", "nan"}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke", "0x10"}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke", ""}, qm_gui_mode::bad_smoke, 0},
      {{"gui", "--smoke"}, qm_gui_mode::usage, 0},
      {{"gui", "--smoke", "2", "3"}, qm_gui_mode::usage, 0},
      {{"gui", "--snapshot"}, qm_gui_mode::snapshot, 0},
      {{"gui", "--snapshot", "x"}, qm_gui_mode::usage, 0},
      {{"gui", "--render"}, qm_gui_mode::usage, 0},
      {{"gui", "--render", "a.png"}, qm_gui_mode::render, 0},
      {{"gui", "--render", "a.png", "upload"}, qm_gui_mode::render, 0},
      {{"gui", "--render", "a.png", "monitor", "x"}, qm_gui_mode::usage, 0},
      {{"gui", "--help"}, qm_gui_mode::usage, 0},
      // No form is left for a waiter of an update: windows restart themselves.
      {{"gui", "--wait-for-update", "/opt/quaymarten"}, qm_gui_mode::usage, 0},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const char* a : c.argv) what += std::string(a) + " ";
    SCOPED_TRACE(what);
    // The vector has no null pointer after its last word, unlike the argv of main, so the parser
    // has to go by the count.
    qm_gui_args a = qm_gui_parse_args(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(a.mode, c.mode);
    // The seconds matter for smoke alone; the 0 in the other rows is not compared.
    if (c.mode == qm_gui_mode::smoke) {
      EXPECT_DOUBLE_EQ(a.smoke_seconds, c.seconds);
    }
  }
}

// Bytes that could split or fake a field become \xNN: space, '=', backslash, control characters
// and DEL. Valid UTF-8 such as C3 A9 passes unchanged, while malformed bytes are escaped one by
// one. In "bad\xC3(" the C3 is escaped and the bracket is kept; the overlong C0 AF and the
// surrogate ED A0 80 are escaped in full.
TEST(GuiReport, NamesAreEscapedIntoOneWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"eth0", "eth0"},
      {"wlp2s0:1", "wlp2s0:1"},
      {"Wi-Fi", "Wi-Fi"},
      {"USB Ethernet", "USB\\x20Ethernet"},
      {"evil\ninterface=fake", "evil\\x0Ainterface\\x3Dfake"},
      {"back\\slash", "back\\x5Cslash"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7F"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"bad\xC3(", "bad\\xC3("},
      {"over\xC0\xAF", "over\\xC0\\xAF"},
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(report_text(c.in), c.out) << c.in;
}

// Refused command lines exit with 2, put exactly one message on stderr and leave stdout empty, so
// a script reading the report gets no partial output.
TEST(GuiProgram, RefusalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--smoke", "0.19"}, "smoke duration must be 0.2..60 seconds\n"},
      {{"--smoke", "60.5"}, "smoke duration must be 0.2..60 seconds\n"},
      {{"--smoke", "5s"}, "smoke duration must be 0.2..60 seconds\n"},
      {{"--smoke", "inf"}, "smoke duration must be 0.2..60 seconds\n"},
      {{"--smoke", "nan"}, "smoke duration must be 0.2..60 seconds\n"},
      {{"--smoke"}, "Usage: quaymarten-gui [--snapshot | --render PATH.png [monitor|download] | --smoke SECONDS]\n"},
      {{"--snapshot", "more"}, "Usage: quaymarten-gui [--snapshot | --render PATH.png [monitor|download] | --smoke SECONDS]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QM_GUI_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qmtest::run(argv, {}, quiet_env());
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(GuiProgram, SnapshotAndRender) {
  qmtest::TempDir dir;
  auto snap = qmtest::run({QM_GUI_PROGRAM, "--snapshot"}, {}, quiet_env());
  ASSERT_EQ(snap.status, 0) << snap.err;
  // rfind with position 0 is a prefix test: the scope line has to be the very start of the output.
  EXPECT_EQ(snap.out.rfind("scope=OS_interface_bytes_including_observed_overhead ", 0), 0u);
  EXPECT_NE(snap.out.find("\ninterval_ns="), std::string::npos);
  EXPECT_NE(snap.out.find("\ninterface=lo label="), std::string::npos);
  EXPECT_NE(snap.out.find("virtual_tunnels_excluded=yes\n"), std::string::npos);

  // The empty string stands for leaving the state argument out, not for passing an empty one.
  for (std::string state : {"", "monitor", "download"}) {
    SCOPED_TRACE(state);
    // Kept under <build>/artifacts/gui for a look.
    std::string art = std::string(QM_BINARY_DIR) + "/artifacts";
    // The results are ignored because the folders may remain from an earlier run; if one really
    // cannot be made, the render below fails.
    mkdir(art.c_str(), 0755);
    mkdir((art + "/gui").c_str(), 0755);
    std::string png = art + "/gui/render_" + (state.empty() ? "default" : state) + ".png";
    std::vector<std::string> argv = {QM_GUI_PROGRAM, "--render", png};
    if (!state.empty()) argv.push_back(state);
    auto r = qmtest::run(argv, {}, quiet_env());
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading line break requires the hash line to come after other output, not first.
    EXPECT_NE(r.out.find("\nframe_hash="), std::string::npos);
    EXPECT_NE(r.out.find(" png=" + png + "\n"), std::string::npos);
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    // Reads the picture back, so a file that exists but is no valid PNG fails too. The size is the
    // same for all three states.
    ASSERT_TRUE(qm_png_read_rgba(png.c_str(), 4096, &px, &w, &h));
    EXPECT_EQ(w, 1040u);
    EXPECT_EQ(h, 760u);
  }
  // The word passes the argument parser and is refused only after the report has been printed, so
  // stdout holds the report but no frame hash.
  auto bad = qmtest::run({QM_GUI_PROGRAM, "--render", dir / "u.png", "upload"}, {}, quiet_env());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "invalid UI render state\n");
  EXPECT_NE(bad.out.find("virtual_tunnels_excluded=yes\n"), std::string::npos) << "report first";
  EXPECT_EQ(bad.out.find("frame_hash="), std::string::npos);
  // A failed write keeps its stdout line and says on stderr, in one line, where and why.
  const std::string nowhere = dir / "no/such/dir.png";
  // Exit status 1 marks a failed write, against 2 for refused arguments. The message names the
  // first missing folder, "no", and not the whole path below it.
  auto failed = qmtest::run({QM_GUI_PROGRAM, "--render", nowhere}, {}, quiet_env());
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find(" png=FAILED\n"), std::string::npos);
  EXPECT_EQ(failed.err,
            "quaymarten-gui: cannot write " + nowhere + ": " + dir / "no" + ": no such folder\n");
}

// --render through a symbolic link writes the file it leads to and keeps the link; a device
// node at the path (one made here, standing in for /dev/full) is refused and stays a device.
TEST(GuiProgram, RenderKeepsLinksAndLeavesDevicesAlone) {
  qmtest::TempDir dir, pics;
  const std::string link = dir / "shot.png", target = pics / "shot.png";
  // The target does not exist yet, so the link dangles and the render has to create the file at
  // its far end.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto r = qmtest::run({QM_GUI_PROGRAM, "--render", link}, {}, quiet_env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The output names the path as it was given, not the one the link leads to.
  EXPECT_NE(r.out.find(" png=" + link + "\n"), std::string::npos);
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and could not show whether it had been
  // replaced by a file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(qm_png_read_rgba(target.c_str(), 4096, &px, &w, &h));
  // Exactly one entry, so no temporary file may stay behind next to the target.
  EXPECT_EQ(qmtest::dir_entries(pics.path()), std::set<std::string>{"shot.png"});

  const std::string device = dir / "full";
  // The skip comes after the link checks, so those have already run without the right to make
  // devices.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod needs root";
  // The device is tried directly first, then through the link, which is pointed at it when its
  // turn comes.
  for (const std::string& p : {device, link}) {
    if (p == link) {
      // symlink does not replace an existing name, so the old link has to go first.
      ASSERT_EQ(unlink(link.c_str()), 0);
      ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    }
    auto refused = qmtest::run({QM_GUI_PROGRAM, "--render", p}, {}, quiet_env());
    EXPECT_EQ(refused.status, 1) << p;
    EXPECT_NE(refused.out.find(" png=FAILED\n"), std::string::npos) << p;
    EXPECT_EQ(refused.err, "quaymarten-gui: cannot write " + p + ": it is no regular file\n");
    // Type and device number are both compared, since writing a new file and renaming it over the
    // node would leave a regular file here.
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 7));
  }
  EXPECT_EQ(qmtest::dir_entries(dir.path()), (std::set<std::string>{"full", "shot.png"}));
}

// An interface alias with a line break and '=' cannot forge a line of the report.
TEST(NetnsGuiReport, AliasWithNewlineStaysOneLine) {
  if (!qmtest::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  qmtest::NetNs ns("gui");
  ASSERT_TRUE(ns.ok());
  // A veth pair brings two interfaces into the namespace, which together with lo makes the three
  // lines counted at the end.
  ASSERT_TRUE(ns.ip({"link", "add", "qmdummy0", "type", "veth", "peer", "name", "qmpeer0"}));
  ASSERT_TRUE(ns.ip({"link", "set", "qmdummy0", "alias", "Evil\ninterface=forged label=x"}));
  ASSERT_TRUE(ns.ip({"link", "set", "qmdummy0", "up"}));
  // env sets the sanitizer option inside the namespace, as this call passes a command and no
  // environment.
  auto out = ns.exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", QM_GUI_PROGRAM, "--snapshot"});
  ASSERT_TRUE(out);
  int lines = 0, forged = 0;
  size_t pos = 0;
  while (pos < out->size()) {
    size_t nl = out->find('\n', pos);
    // Without a final line break nl is npos, so substr takes the rest of the text and pos then
    // moves to the end, which stops the loop.
    std::string line = out->substr(pos, nl - pos);
    if (line.rfind("interface=", 0) == 0) ++lines;
    // Such a line would begin with the text after the alias's line break, had that break been
    // printed raw.
    if (line.rfind("interface=forged", 0) == 0) ++forged;
    pos = nl == std::string::npos ? out->size() : nl + 1;
  }
  EXPECT_EQ(forged, 0) << *out;
  // The line break becomes \x0A, each '=' \x3D and the space \x20, so the whole alias is one word.
  // The space that ends the searched text shows that the label stops there.
  EXPECT_NE(out->find("interface=qmdummy0 label=Evil\\x0Ainterface\\x3Dforged\\x20label\\x3Dx "),
            std::string::npos)
      << *out;
  EXPECT_EQ(lines, 3) << "lo and the two ends of the pair";
}
