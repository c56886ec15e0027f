// Commands whose engines this build does not have yet. Each answers "capability unavailable"
// (exit 3) with the front end's error line, in JSON when "--format json" or "ndjson" was given
// and in the language of a valid "--locale".
#pragma once

#include "cli/frontend.h"

int qm_cli_upload(int argc, char** argv);
int qm_cli_update(int argc, char** argv);
int qm_cli_controller(int argc, char** argv);
int qm_cli_download_auto(int argc, char** argv);
int qm_cli_download_v2(int argc, char** argv);
// The parser of `download run` and `config validate`: fills `cmd` and returns its result.
int qm_cli_download_run(int argc, char** argv, bool config_validate, qm_cli_command* cmd);
