// `quaymarten update check|install [--yes] [--feed https://...] [--format text|json]`.
#pragma once

// Returns the exit code.
int qm_cli_update(int argc, char** argv);
