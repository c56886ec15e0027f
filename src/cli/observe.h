// The one-shot interface observation behind `status` and the `interfaces` commands.
#pragma once

#include <stdint.h>

#include "cli/frontend.h"
#include "link/observation.h"

// Fills `dest` with one observation taken with a registry of its own: 0, 2 (bad argument),
// 6 (clock or observation failed), 7 (the observation does not hold together), 9 (it took
// `timeout_ms` or longer) or 130 (stopped).
int qm_controller_observe(qm_observation* dest, uint32_t timeout_ms, const volatile sig_atomic_t* stop);
bool qm_controller_observation_available(void);

namespace qm::cli {

// Runs the observation and prints the report of `cmd` (status or interfaces); exit code.
int observation(const qm_cli_command* cmd);
// Prints the VPN warning on standard error when a VPN carries the default route.
void vpn_notice(void);

}  // namespace qm::cli
