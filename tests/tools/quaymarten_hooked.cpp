// `quaymarten` with test hooks, built only for tests. The update's: QM_TEST_UPDATE_VENDOR
// ("https://127.0.0.1:PORT/"), QM_TEST_UPDATE_CA (CA file) and QM_TEST_UPDATE_KEY (64 hex
// digits) replace the vendor address, the CA bundle and the release key, and
// QM_TEST_UPDATE_LIMITS ("WAIT,UP,CHECK,STAY" in seconds) the update's time limits, so
// that a test of a limit does not wait minutes. The controller's:
// with QM_TEST_KILL_AFTER_PUBLISH set, the process dies by SIGKILL as soon as a download has
// been published, before its job list is saved, as a crash at that moment would end it.
#include <signal.h>

#include <cstdlib>
#include <memory>

#include "cli/frontend.h"
#include "common/update_fixture.h"

extern "C" void qm_controller_test_published(void) {
  if (getenv("QM_TEST_KILL_AFTER_PUBLISH")) raise(SIGKILL);
}

int main(int argc, char** argv) {
  const std::unique_ptr<qmtest::UpdateHook> hook = qmtest::UpdateHook::from_environment();
  return qm_cli_main(argc, argv);
}
