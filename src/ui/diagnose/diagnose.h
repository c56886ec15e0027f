// Diagnose tab (tab 5): the view model over the worker's report (link list refresh that keeps
// results, keys and clicks that yield commands, the log as one text, the redraw test) and the
// renderer. The view measures nothing; the shell starts and stops the worker.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "link/observation.h"
#include "ui/core/frame.h"
#include "ui/diagnose/diag_report.h"

enum qm_diag_key : int32_t {
  QM_DIAG_KEY_UP = 0, QM_DIAG_KEY_DOWN = 1, QM_DIAG_KEY_LEFT = 2, QM_DIAG_KEY_RIGHT = 3,
  QM_DIAG_KEY_ACTIVATE = 4, QM_DIAG_KEY_ESCAPE = 5,
};

enum qm_diag_command : int32_t {
  QM_DIAG_NOTHING = 0, QM_DIAG_START = 1, QM_DIAG_STOP = 2, QM_DIAG_COPY_LOG = 3,
};

struct qm_diag_view {
  qm_diag_report report;
  bool list_focus;  // clear: focus on the tool buttons
  int32_t tool;     // 0 each link, 1 bundled, 2 ping only, 3 copy log
  uint64_t selected;
  int32_t action;  // qm_diag_mode handed to the worker at a start
  uint64_t action_link;
  bool vpn;
};

void qm_diag_view_init(qm_diag_view* view);
// Fills a link's first fields from an observed interface; returns whether it is a phone link.
bool qm_diag_link_from_path(const qm_observation_path* path, bool allowed, bool off,
                            qm_diag_link* link);
void qm_diag_set_links(qm_diag_view* view, const qm_diag_link* links, size_t n);
int32_t qm_diag_key_action(qm_diag_view* view, int32_t key);
int32_t qm_diag_pointer(qm_diag_view* view, int32_t x, int32_t y, bool double_click);
size_t qm_diag_log_text(const qm_diag_view* view, char* buffer, size_t size);
bool qm_diag_view_equal(const qm_diag_view* a, const qm_diag_view* b);

// Texts of a row as drawn, for tests: loss "%.0f %%" and data used.
char* qm_diag_loss_text(const qm_diag_link* link, char* buf, size_t size);
char* qm_diag_data_text(uint64_t bytes, char* buf, size_t size);
// Log lines the renderer shows for a view (the newest that fit).
size_t qm_diag_log_lines_shown(const qm_diag_view* view);

void qm_render_diag(qm_frame* frame, const qm_diag_view* view);
