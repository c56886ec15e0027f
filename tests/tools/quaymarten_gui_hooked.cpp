// `quaymarten-gui` with the update's test hook, built only for tests: the same variables as the
// hooked `quaymarten` (UpdateHook::from_environment) point the window's own update check and
// install at a test's server and key. The program is the window's own main, linked with this.
#include <memory>

#include "common/update_fixture.h"

namespace {

// Kept for the program's whole life and never destroyed: the hook's settings are globals of
// another file, which may be destroyed at exit before a global of this one would be.
qmtest::UpdateHook* const g_hook = qmtest::UpdateHook::from_environment().release();

}  // namespace
