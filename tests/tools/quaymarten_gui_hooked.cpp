// `quaymarten-gui` with the update's test hook, built only for tests: the same variables as the
// hooked `quaymarten` (QM_TEST_UPDATE_VENDOR, QM_TEST_UPDATE_CA, QM_TEST_UPDATE_KEY and
// QM_TEST_UPDATE_LIMITS) point the window's own update check and install at a test's server and
// key. The program is the window's own main, linked with this hook.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/update_fixture.h"

namespace {

struct HookFromEnvironment {
  std::unique_ptr<qmtest::UpdateHook> hook;
  HookFromEnvironment() {
    const char* vendor = getenv("QM_TEST_UPDATE_VENDOR");
    const char* ca = getenv("QM_TEST_UPDATE_CA");
    const char* hex = getenv("QM_TEST_UPDATE_KEY");
    if (!vendor || !hex || strlen(hex) != 64) return;
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) {
      const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
      key[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    hook = std::make_unique<qmtest::UpdateHook>(vendor, ca ? ca : "", key);
    if (const char* limits = getenv("QM_TEST_UPDATE_LIMITS")) qmtest::UpdateHook::limits(limits);
  }
} g_hook;

}  // namespace
