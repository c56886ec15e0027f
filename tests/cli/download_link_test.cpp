// The download commands into folders reached through symbolic links (a Downloads folder moved
// to another disk and linked back): the installed quaymarten inside a namespace of the test's
// own fetches from nginx in another, joined by one veth link.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/download_netns.h"
#include "common/owner_steps.h"

namespace {

using namespace dlns;

class NetnsDownloadLinks : public DownloadNetns {};

// Every download command, into a folder below a link (as ~/Downloads may be one), lands the
// file in the folder the link leads to; a destination whose own name is a link is refused with
// a message that says so, and nothing is written through the link.
TEST_F(NetnsDownloadLinks, FoldersBehindLinksAndLinksAsNames) {
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(1048576 + 7, 41));
  const std::string sha = qmtest::sha256sum(nginx_.root() + "/f.bin");
  const std::string url = this->url("f.bin");
  qmtest::TempDir t;
  const std::string real = t / "disk", link = t / "Downloads";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((real + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string limits = "1073741824";
  const std::vector<std::string> path = {"--path", "c0:local:" + limits, "--max-object-bytes",
                                         limits, "--body-budget-bytes", limits, "--ca-file",
                                         nginx_.ca_file()};

  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the command's words; NAME stands for the file
    bool batch;
  };
  std::vector<Case> cases = {
      {"run", {"download", "run", "--url-stdin", "--interface", "c0", "--integrity", "computed",
               "--max-object-bytes", limits, "--body-budget-bytes", limits,
               "--path-body-budget-bytes", limits, "--ca-file", nginx_.ca_file(),
               "--destination"}, false},
      {"run-v2", {"download", "run-v2", "--url-stdin", "--destination"}, false},
      {"run-auto", {"download", "run-auto", "--url-stdin", "--destination"}, false},
      {"batch", {"download", "run-auto", "--batch-stdin", "--destination-dir", link + "/sub"}, true},
  };
  for (Case& k : cases) {
    if (k.args[1] != "run") k.args.insert(k.args.end(), path.begin(), path.end());
    for (const bool leaf_link : {false, true}) {
      SCOPED_TRACE(cat(k.what, leaf_link ? ", the name itself a link" : ", a folder above a link"));
      const std::string name = cat(k.what, leaf_link ? "-link.bin" : ".bin");
      const std::string target = cat(real, "/", k.what, "-target.bin");
      if (leaf_link) {
        ASSERT_EQ(symlink(target.c_str(), (real + "/sub/" + name).c_str()), 0);
      }
      std::vector<std::string> args = k.args;
      if (!k.batch) {
        // The destination's value follows its option at the end of the list, before --path.
        const auto at = std::find(args.begin(), args.end(), "--destination") + 1;
        args.insert(at, link + "/sub/" + name);
      }
      const auto r = quaymarten(args, k.batch ? cat(name, " ", url, "\n") : url + "\n");
      if (leaf_link) {
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
        if (k.args[1] == "run") {
          // The fixed error line that follows speaks of the destination, not of an interface.
          const std::string tail = "\nquaymarten: job_conflict (Destination already exists or is in use)\n";
          EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
        }
        EXPECT_TRUE(is_link(real + "/sub/" + name));
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "written through the link";
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(qmtest::sha256sum(real + "/sub/" + name), sha);
      }
      // No staging folder is left beside the files.
      for (const std::string& e : qmtest::dir_entries(real + "/sub"))
        EXPECT_NE(e.rfind(".qm-", 0), 0u) << e;
    }
  }
}

// What a command prints on standard error when it refuses a destination with `sentence` and
// exit `code` (2 or 4): `download run` names it on a line before its fixed error line, the others give their
// reason and the sentence on one line.
std::string refusal(const Command& k, int code, const std::string& sentence) {
  const bool usage = code == 2;
  // One line: no generic error line after the one that says what is refused.
  if (k.words[1] == "run") return cat("quaymarten: download.run: ", sentence, "\n");
  return cat("quaymarten: ", k.name, ": ", usage ? "invalid arguments" : "permission denied", ": ",
             sentence, "\n");
}

// A ".." in a destination is refused before anything is fetched, by every command, and the
// message says so, whether a link comes before it (where ".." would lead out of the folder the
// link names) or not.
TEST_F(NetnsDownloadLinks, DotDotIsRefusedWithOrWithoutALinkBeforeIt) {
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(100003, 42));
  qmtest::TempDir t;
  const std::string real = t / "disk", link = t / "Downloads";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((real + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  for (const Command& k : commands()) {
    for (const bool through_link : {true, false}) {
      SCOPED_TRACE(cat(k.what, through_link ? ", a link before \"..\"" : ", no link"));
      std::string where = through_link ? link + "/../disk" : real + "/sub/..";
      if (!k.batch) where += "/x.bin";
      const auto r = quaymarten(arguments(k, where, path_options(nginx_.ca_file())),
                                k.batch ? cat("x.bin ", url("f.bin"), "\n") : url("f.bin") + "\n");
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, refusal(k, 2, cat(k.option, ": a \"..\" component is refused; name the "
                                               "folder without it")));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(qmtest::dir_entries(real), std::set<std::string>{"sub"});
      EXPECT_EQ(qmtest::dir_entries(t.path()), (std::set<std::string>{"disk", "Downloads"}));
    }
  }
}

// Root's download into a folder that another user's link leads to is refused before anything is
// fetched, as a refusal (exit 4, "permission denied") naming where the link leads: B's folder
// that everybody may write holding a link of nobody's, a user's link to root's or a third
// user's folder, root's own link in a user's folder, ".." after a user's link.
TEST_F(NetnsDownloadLinks, ADestinationAnotherUserLeadsToIsRefusedAsARefusal) {
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(1003, 44));
  qmtest::TempDir t;
  char real[PATH_MAX];
  ASSERT_NE(realpath(t.path().c_str(), real), nullptr);
  qmtest::OwnerSteps steps(t / "steps");
  const std::string disk = cat(real, "/disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  qmtest::dir_of(t / "proj", 0777, 4242);
  qmtest::link_of(disk, t / "proj/data", 65534);
  std::vector<qmtest::OwnerStep> cases = steps.cases();
  cases.push_back({"a link of nobody's in B's folder that everybody may write",
                   cat(real, "/proj/data"),
                   "a symbolic link of user nobody in a folder of uid 4242: not followed; it leads "
                   "to "});
  for (const Command& k : commands()) {
    for (const qmtest::OwnerStep& c : cases) {
      SCOPED_TRACE(cat(k.what, ": ", c.what));
      if (c.folder.find("/..") != std::string::npos) continue;  // refused as a ".." already
      const std::string where = k.batch ? c.folder : c.folder + "/p.bin";
      const auto r = quaymarten(arguments(k, where, path_options(nginx_.ca_file())),
                                k.batch ? cat("p.bin ", url("f.bin"), "\n") : url("f.bin") + "\n");
      EXPECT_EQ(r.status, 4) << r.out << r.err;
      EXPECT_NE(r.err.find(cat(k.option, " refused: ")), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      if (k.words[1] != "run") {  // the refusals' code (run's one line says "refused")
        EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.out, "");
    }
  }
  const auto r = quaymarten(
      arguments(commands()[1], t / "proj/data/p.bin", path_options(nginx_.ca_file())),
      url("f.bin") + "\n");
  EXPECT_EQ(r.err, refusal(commands()[1], 4,
                           cat("--destination refused: ", real,
                               "/proj/data: a symbolic link of user nobody in a folder of uid "
                               "4242: not followed; it leads to ", disk,
                               "; name that folder itself if it is the one meant")));
  EXPECT_TRUE(steps.untouched());
  EXPECT_TRUE(qmtest::dir_entries(disk).empty());
}

// A project folder that members share: member B's own folder inside member A's folder takes
// every download command's file when B runs it, directly and through B's own link in A's
// folder, although B's folder has the set-group-ID bit (inherited by the staging directory) and
// no other path leads to it; nothing but the files is left there. Root is not led from A's
// folder into B's.
TEST_F(NetnsDownloadLinks, AMembersOwnFolderInsideAnotherMembersFolderTakesItsDownloads) {
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(1048576 + 9, 45));
  const std::string sha = qmtest::sha256sum(nginx_.root() + "/f.bin");
  qmtest::TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  qmtest::GroupFolders g(t / "proj");
  const std::string ca = t / "ca.pem";
  qmtest::write_file(ca, qmtest::read_file(nginx_.ca_file()), 0644);
  std::set<std::string> in_work, in_dl;
  for (const Command& k : commands()) {
    for (const bool via_link : {false, true}) {
      SCOPED_TRACE(cat(k.what, via_link ? ", through B's link" : ", into B's folder"));
      const std::string folder = via_link ? g.blink : g.bwork;
      const std::string name = cat(k.what, via_link ? "-link.bin" : ".bin");
      const std::string input =
          k.batch ? cat(name, " ", url("f.bin"), "\n") : url("f.bin") + "\n";
      const auto r = quaymarten(
          arguments(k, k.batch ? folder : folder + "/" + name, path_options(ca)), input, g.as_b(),
          g.program);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(qmtest::sha256sum((via_link ? g.bdl : g.bwork) + "/" + name), sha);
      (via_link ? in_dl : in_work).insert(name);
    }
  }
  EXPECT_EQ(qmtest::dir_entries(g.bwork), in_work);
  EXPECT_EQ(qmtest::dir_entries(g.bdl), in_dl);
  const auto root = quaymarten(arguments(commands()[1], g.bwork + "/root.bin", path_options(ca)),
                               url("f.bin") + "\n");
  EXPECT_EQ(root.status, 4) << root.err;
  char real[PATH_MAX];
  ASSERT_NE(realpath(g.bwork.c_str(), real), nullptr);
  EXPECT_NE(root.err.find(cat(real, ": a folder of uid ", std::to_string(g.b()), " in a folder of uid 4242: "
                              "not entered")),
            std::string::npos)
      << root.err;
  EXPECT_EQ(qmtest::dir_entries(g.bwork), in_work);
}

// Run by another user (nobody), a download into a folder that user may not write to, reached
// through a link, is refused before anything is fetched, naming the folder and saying
// "permission denied"; through a link to the user's own folder the same command downloads.
TEST_F(NetnsDownloadLinks, AFolderTheUserCannotWriteIsNamed) {
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(200003, 43));
  const std::string sha = qmtest::sha256sum(nginx_.root() + "/f.bin");
  qmtest::TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string theirs = t / "disk", mine = t / "mine";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(theirs.c_str(), (t / "Downloads").c_str()), 0);
  ASSERT_EQ(symlink(mine.c_str(), (t / "MyDownloads").c_str()), 0);
  const std::string ca = t / "ca.pem";
  qmtest::write_file(ca, qmtest::read_file(nginx_.ca_file()), 0644);
  char real[PATH_MAX];
  ASSERT_NE(realpath(theirs.c_str(), real), nullptr);
  // In nobody's own environment (HOME and all), as a second user on the machine meets it.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--reset-env"};
  for (const Command& k : commands()) {
    SCOPED_TRACE(k.what);
    const std::string name = cat(k.what, ".bin");
    const std::string input = k.batch ? cat(name, " ", url("f.bin"), "\n") : url("f.bin") + "\n";
    const auto refused = quaymarten(
        arguments(k, k.batch ? t / "Downloads" : t / ("Downloads/" + name), path_options(ca)),
        input, nobody);
    EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
    EXPECT_EQ(refused.err,
              refusal(k, 4, cat("the folder ", real, " is not writable by user nobody "
                                                     "(permission denied)")));
    EXPECT_EQ(qmtest::dir_entries(theirs), std::set<std::string>{});

    const auto done = quaymarten(
        arguments(k, k.batch ? t / "MyDownloads" : t / ("MyDownloads/" + name), path_options(ca)),
        input, nobody);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(qmtest::sha256sum(mine + "/" + name), sha);
  }
}

}  // namespace
