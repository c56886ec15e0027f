/*
 * Plants folders and links with mixed owners, so that tests can check how programs treat paths
 * that cross from one user to another. OwnerSteps pairs folders with expected refusal texts and
 * can then confirm that the protected folders kept their contents. GroupFolders lays out a shared
 * project tree and supplies the command prefix for running as its second member. Setting the
 * owners needs root.
 */
#include "common/owner_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/support.h"

namespace qmtest {

OwnerSteps::OwnerSteps(const std::string& base)
    : user_(base + "/user"), roots_(base + "/roots"), thirds_(base + "/thirds") {
  mkdir(base.c_str(), 0755);
  // Sets the exact mode, since mkdir is subject to the umask and base may already exist.
  EXPECT_EQ(chmod(base.c_str(), 0755), 0);
  dir_of(user_, 0755, kUser);
  dir_of(roots_, 0755, 0);
  dir_of(roots_ + "/inner", 0755, 0);
  write_file(roots_ + "/settings.txt", "language=de\n", 0600);
  dir_of(thirds_, 0777, kThird);
  link_of(roots_, user_ + "/to-root", kUser);
  link_of(thirds_, user_ + "/to-third", kUser);
  link_of(roots_, user_ + "/roots-link", 0);
  link_of(roots_ + "/inner", user_ + "/sub", kUser);
  // In the last case "sub" leads to roots/inner, so the kernel resolves "sub/.." to roots, not
  // back to the user's folder.
  cases_ = {
      {"the user's link to a folder of root's", user_ + "/to-root",
       "a symbolic link of user nobody that leads to a folder of user root"},
      {"the user's link to a folder of a third user's", user_ + "/to-third",
       "a symbolic link of user nobody that leads to a folder of uid 4242"},
      {"root's own link in the user's folder", user_ + "/roots-link",
       "a symbolic link of user root in a folder of user nobody: not followed"},
      {"\"..\" after the user's link into root's folder", user_ + "/sub/..",
       "a symbolic link of user nobody that leads to a folder of user root"},
  };
}

// Compares entry names and the text of settings.txt, so an added, removed or renamed entry shows
// as well as a rewritten file.
bool OwnerSteps::untouched() const {
  return dir_entries(roots_) == std::set<std::string>{"inner", "settings.txt"} &&
         dir_entries(roots_ + "/inner").empty() && dir_entries(thirds_).empty() &&
         read_file(roots_ + "/settings.txt") == "language=de\n";
}

namespace {

// The closing chmod gives the exact bits, such as 02775, whatever the umask removed. A failed
// ASSERT returns from this helper alone; the constructor calling it carries on.
void dir_in_group(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

}  // namespace

// Members initialise in their declaration order, so grp must stay declared before alead, and alead
// before bwork and blink, which are built from it.
GroupFolders::GroupFolders(const std::string& base)
    : grp(base + "/grp"), alead(grp + "/alead"), bwork(alead + "/bwork"), blink(alead + "/blink"),
      bdl(base + "/bhome/dl"), bhome(base + "/bhome"), program(base + "/bin/quaymarten"),
      b_(fresh_uid()) {
  mkdir(base.c_str(), 0755);
  EXPECT_EQ(chmod(base.c_str(), 0755), 0);
  dir_in_group(grp, 02775, 0, kProj);
  dir_in_group(alead, 02775, kA, kProj);
  dir_in_group(bwork, 02775, b_, kProj);
  dir_in_group(bhome, 0755, b_, b_);
  dir_in_group(bdl, 0755, b_, b_);
  EXPECT_EQ(symlink(bdl.c_str(), blink.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it to bdl.
  EXPECT_EQ(lchown(blink.c_str(), b_, kProj), 0);
  EXPECT_EQ(mkdir((base + "/bin").c_str(), 0755), 0);
  std::error_code ec;
  std::filesystem::copy_file(std::string(QM_BINARY_DIR) + "/bin/quaymarten", program, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(chmod(program.c_str(), 0755), 0);
}

// The group becomes kProj and supplementary groups are dropped, so access comes from the uid and
// that one group. env -i clears the caller's environment; append the program and its arguments to
// the result.
std::vector<std::string> GroupFolders::as_b() const {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(b_), "--regid=" + std::to_string(kProj),
          "--clear-groups", "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + bhome,
          "QUAYMARTEN_STATE_DIR=" + bhome + "/state"};
}

}  // namespace qmtest
