// dpkg's record of the package read as dpkg means it: what the administrator wants of it apart
// from how far dpkg got with it. A held package is installed; one dpkg stopped on is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "update/internal.h"

namespace {

// dpkg-query's answer, as the package manager would give it.
int answer(const char* const*, int, uint32_t, char* out, size_t size, void* ctx) {
  const char* text = static_cast<const char*>(ctx);
  if (!text) return 1;  // dpkg knows no such package
  snprintf(out, size, "%s", text);
  return 0;
}

TEST(UpdatePackageStatus, ReadAsDpkgMeansIt) {
  struct Case {
    const char* status;
    bool known, complete, held;
    const char* said;  // package_complete's word for an incomplete one
  };
  const Case cases[] = {
      {"install ok installed", true, true, false, ""},
      {"hold ok installed", true, true, true, ""},
      // Triggers still due change none of its files.
      {"install ok triggers-pending", true, true, false, ""},
      {"hold ok triggers-awaited", true, true, true, ""},
      // Marked for removal, not removed yet: every file is still there.
      {"deinstall ok installed", true, true, false, ""},
      {"install reinstreq half-installed", true, false, false, "half-installed"},
      {"hold reinstreq half-installed", true, false, true, "half-installed"},
      // Must be installed again, whatever its state says.
      {"install reinstreq installed", true, false, false, "installed"},
      {"install ok half-configured", true, false, false, "half-configured"},
      {"install ok unpacked", true, false, false, "unpacked"},
      {"deinstall ok config-files", true, false, false, "config-files"},
      {"purge ok not-installed", true, false, false, "not-installed"},
      // Anything else is no record dpkg would write.
      {"install ok", false, false, false, "missing"},
      {"install  ok installed", false, false, false, "missing"},
      {"install ok installed extra", false, false, false, "missing"},
      {"keep ok installed", false, false, false, "missing"},
      {"install fine installed", false, false, false, "missing"},
      {"install ok installed\n", false, false, false, "missing"},
      {"", false, false, false, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    qm::update::package_status st;
    ASSERT_EQ(qm::update::parse_package_status(c.status, &st), c.known);
    if (c.known) {
      EXPECT_EQ(st.complete(), c.complete);
      EXPECT_EQ(st.held(), c.held);
    }
    const qm::update::runner run{answer, const_cast<char*>(c.status)};
    std::string said = "x";
    EXPECT_EQ(qm::update::package_complete(run, &said), c.complete);
    if (!c.complete) {
      EXPECT_EQ(said, c.said);
    }
  }
  std::string said;
  EXPECT_FALSE(qm::update::package_complete({answer, nullptr}, &said));
  EXPECT_EQ(said, "missing");
}

}  // namespace
