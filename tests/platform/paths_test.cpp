#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/paths.h"

namespace {

// Sets or clears (null) one variable for the scope, putting the old value back after.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(PlatformPaths, StateDirRule) {
  struct Case {
    const char* state;
    const char* home;
    size_t size;
    bool ok;
    const char* want;
  };
  const Case cases[] = {
      {"/s/state", "/home/u", 64, true, "/s/state"},  // the variable wins
      {"", "/home/u", 64, true, "/home/u/Library/Application Support/Quaymarten"},
      {nullptr, "/home/u", 64, true, "/home/u/Library/Application Support/Quaymarten"},
      {nullptr, "", 64, false, ""},  // no home, no state folder
      {nullptr, nullptr, 64, false, ""},
      {"/s/state", nullptr, 9, true, "/s/state"},
      {"/s/state", nullptr, 8, false, ""},  // does not fit: nothing half written
  };
  for (const Case& c : cases) {
    EnvGuard s("QUAYMARTEN_STATE_DIR", c.state), h("HOME", c.home);
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(qm_platform_state_dir(out, c.size), c.ok) << (c.state ? c.state : "(unset)");
    EXPECT_STREQ(out, c.want) << (c.state ? c.state : "(unset)");
  }
  EXPECT_FALSE(qm_platform_state_dir(nullptr, 10));
}

TEST(PlatformPaths, ExePrefixNeedsABinFolder) {
  // This suite runs from the build tree's tests folder, not from <prefix>/bin.
  char out[4096] = "unchanged";
  EXPECT_FALSE(qm_platform_exe_prefix(out, sizeof out));
}

}  // namespace
