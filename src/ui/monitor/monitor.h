// Monitor screen (tab 0) and the entry point that draws every frame's window chrome.
#pragma once

#include <stdint.h>

#include "link/accounting.h"
#include "link/observation.h"
#include "ui/core/frame.h"
#include "ui/core/ui_state.h"
#include "ui/core/widgets.h"

// Draws the chrome for every tab; on tab 0 also the monitor screen and its footer. Other tabs'
// renderers draw their content afterwards. observation, snapshot and logo may be null.
void qm_render_ui(qm_frame* frame, const qm_observation* observation, const qm_snapshot* snapshot,
                  const qm_ui_state* ui, const qm_logo* logo, uint32_t logo_width,
                  uint32_t logo_height);

// One-shot rendering from a fresh state: the snapshot is pushed once into a new history taken
// from the heap (the `ui` argument is ignored); nothing is drawn when that allocation fails.
void qm_render(qm_frame* frame, const qm_observation* observation, const qm_snapshot* snapshot,
               const qm_ui_state* ui, const qm_logo* logo, uint32_t logo_width,
               uint32_t logo_height);

// A rate in bytes per second as shown: Mbit/s ("%.0f MBIT/S" from 100, "%.1f" from 10, else
// "%.2f") or MB/s likewise. Returns buf.
char* qm_format_mbit(char* buf, size_t size, double bytes_per_second);
char* qm_format_mbyte(char* buf, size_t size, double bytes_per_second);

// Full scale of the graph in Mbit/s for a largest value: 1, 2 or 5 times a power of ten, the
// smallest not below the value (at least 1).
double qm_graph_full_scale(double mbit);
