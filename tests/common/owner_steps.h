// Where a second user leads a writer that root runs, for the tests of every writer alike: a
// folder of the user's (nobody's) holding the user's links to a folder of root's and to one of a
// third user's, root's own link planted there, and a link after which ".." would climb into
// root's folder. Each case names a folder to hand the writer (as its folder, or as the folder of
// the file it writes) and a part of the refusal it must give; nothing may appear in, or change
// below, root's or the third user's folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmtest {

struct OwnerStep {
  const char* what;
  std::string folder;
  const char* why;  // a part of the refusal
};

class OwnerSteps {
 public:
  static constexpr uid_t kUser = 65534;  // nobody
  static constexpr uid_t kThird = 4242;  // a user without an entry in the user database

  // Plants below `base` (root only); `base` is made passable by everyone.
  explicit OwnerSteps(const std::string& base);
  const std::vector<OwnerStep>& cases() const { return cases_; }
  // The user's own folder (nobody's), and the folders nothing may be written into.
  const std::string& user() const { return user_; }
  // True when root's and the third user's folders hold just what they held at the start.
  bool untouched() const;

 private:
  std::string user_, roots_, thirds_;
  std::vector<OwnerStep> cases_;
};

// A project folder as a group of users keeps one (root only): `grp` (root's, group proj, 2775),
// member A's folder in it (`alead`, 2775), member B's own folder inside A's (`bwork`, with the
// set-group-ID bit every folder made there inherits), and B's own link in A's folder to B's own
// download folder (`blink` to `bdl`). B is a fresh uid with no entry in the user database, run
// as a member of the group: `as_b()` prefixes a program's argv (setpriv, then env -i with B's
// HOME and state folder), and `program` is a copy of the build's `quaymarten` that B may run (the
// build tree may lie in a folder only root may enter, as a clone in a folder of mktemp -d does).
class GroupFolders {
 public:
  explicit GroupFolders(const std::string& base);
  uid_t b() const { return b_; }
  static constexpr uid_t kA = 4242;
  static constexpr gid_t kProj = 4243;
  std::string grp, alead, bwork, blink, bdl, bhome, program;
  std::vector<std::string> as_b() const;

 private:
  uid_t b_;
};

}  // namespace qmtest
