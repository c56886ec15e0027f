// Commands whose engines this build does not have yet. Each answers "capability unavailable"
// (exit 3) with the front end's error line, in JSON when "--format json" or "ndjson" was given
// and in the language of a valid "--locale".
#pragma once

#include "cli/frontend.h"

int qm_cli_upload(int argc, char** argv);
