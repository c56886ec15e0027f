// Fit and overlap check for screens of the pixel interface. A screen's test hands over a
// function that draws one state; the check draws it with a draw log in each of the nine
// languages and reports every text that leaves the frame or the element that holds it (field,
// button, row, panel, dialog), and every two visible texts that overlap. Use:
//
//   EXPECT_TRUE(qmtest::ui_fits_all_locales([&](qm_frame* f) { render_my_screen(f, state); }));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/core/draw_log.h"
#include "ui/core/frame.h"

namespace qmtest {

using ui_draw_fn = std::function<void(qm_frame*)>;

// Draws once into `frame` with a draw log active on this thread; returns what was logged.
std::vector<qm_draw_entry> ui_draw_logged(qm_frame* frame, const ui_draw_fn& draw);

// Problems of one logged frame, one line each; empty when every text fits.
std::vector<std::string> ui_fit_problems(const std::vector<qm_draw_entry>& log);

// Draws in every locale (restoring the current one) and collects the problems, each line
// beginning with the locale code.
std::vector<std::string> ui_fit_problems_all_locales(const ui_draw_fn& draw);

// The same as a gtest assertion, listing the problems when there are any.
::testing::AssertionResult ui_fits_all_locales(const ui_draw_fn& draw);

}  // namespace qmtest
