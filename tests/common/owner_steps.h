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

}  // namespace qmtest
