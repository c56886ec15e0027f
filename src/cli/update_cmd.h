// `quaymarten update check|install [--yes] [--feed https://...] [--format text|json]`.
#pragma once

// Returns the exit code.
int qm_cli_update(int argc, char** argv);
// `quaymarten update-step STEP ...`, which the update's swap script runs (argv[0] is STEP).
int qm_cli_update_step(int argc, char** argv);
