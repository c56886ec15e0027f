// Reports of `download run-v2` (the version-2 snapshot) and `download run-auto` (the automatic
// snapshot: controller figures, per-link transport counters, first failure), text or JSON.
#pragma once

#include <stdio.h>

#include "download/foreground.h"

void qm_cli_print_snapshot(FILE* out, const qm_foreground_v2_snapshot& s, bool json);
void qm_cli_print_auto_snapshot(FILE* out, const qm_auto_snapshot& a, bool json);
