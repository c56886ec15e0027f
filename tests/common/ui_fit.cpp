#include "ui_fit.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "ui/core/catalog.h"

namespace qmtest {

namespace {

bool inside(const qm_draw_rect& in, const qm_draw_rect& out) {
  return in.x >= out.x && in.y >= out.y && int64_t{in.x} + in.w <= int64_t{out.x} + out.w &&
         int64_t{in.y} + in.h <= int64_t{out.y} + out.h;
}

bool intersect(const qm_draw_rect& a, const qm_draw_rect& b) {
  if (a.w <= 0 || a.h <= 0 || b.w <= 0 || b.h <= 0) return false;
  return int64_t{a.x} < int64_t{b.x} + b.w && int64_t{b.x} < int64_t{a.x} + a.w &&
         int64_t{a.y} < int64_t{b.y} + b.h && int64_t{b.y} < int64_t{a.y} + a.h;
}

std::string describe(const qm_draw_entry& e) {
  char where[96];
  snprintf(where, sizeof where, " at (%d, %d) size %d x %d", e.box.x, e.box.y, e.box.w, e.box.h);
  std::string out = "\"";
  out.append(e.text, strnlen(e.text, sizeof e.text));
  return out + "\"" + where;
}

std::string rect(const qm_draw_rect& r) {
  char buf[96];
  snprintf(buf, sizeof buf, "(%d, %d, %d x %d)", r.x, r.y, r.w, r.h);
  return buf;
}

}  // namespace

std::vector<qm_draw_entry> ui_draw_logged(qm_frame* frame, const ui_draw_fn& draw) {
  // One room per thread for the log, handed out again at every call (the checks draw every
  // state in every language: a fresh 2.5 MB log each time costs more than the drawing).
  thread_local std::vector<qm_draw_entry> room(8192);
  qm_draw_log log{room.data(), room.size(), 0, false};
  qm_draw_log* previous = qm_draw_log_activate(&log);
  draw(frame);
  qm_draw_log_activate(previous);
  std::vector<qm_draw_entry> entries(room.begin(), room.begin() + static_cast<ptrdiff_t>(log.count));
  if (log.overflow) {
    qm_draw_entry e{};
    e.kind = qm_draw_kind::element;
    e.owner = -2;  // marks an overflowed log for ui_fit_problems
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> ui_fit_problems(const std::vector<qm_draw_entry>& log) {
  std::vector<std::string> out;
  const qm_draw_rect frame_rect{0, 0, QM_FRAME_WIDTH, QM_FRAME_HEIGHT};
  std::vector<size_t> visible;
  for (size_t i = 0; i < log.size(); ++i) {
    const qm_draw_entry& e = log[i];
    if (e.kind == qm_draw_kind::element && e.owner == -2) out.push_back("draw log overflowed");
    if (e.kind != qm_draw_kind::text || e.box.w <= 0) continue;
    if (!inside(e.box, frame_rect)) out.push_back("text leaves the frame: " + describe(e));
    if (e.owner >= 0 && static_cast<size_t>(e.owner) < log.size() &&
        !inside(e.box, log[e.owner].box))
      out.push_back("text leaves its element " + rect(log[e.owner].box) + ": " + describe(e));
    // A text that a later fill paints over completely is not seen; one painted over only in
    // part is a fragment (an overlay that leaves half a line showing beside it).
    bool covered = e.clipped.w <= 0;
    size_t partly = 0;  // the first later fill over part of it, 0 for none
    for (size_t j = i + 1; j < log.size() && !covered; ++j) {
      if (log[j].kind != qm_draw_kind::fill) continue;
      covered = inside(e.clipped, log[j].clipped);
      if (!covered && !partly && intersect(e.clipped, log[j].clipped)) partly = j;
    }
    if (!covered && partly)
      out.push_back("text partly painted over by the fill " + rect(log[partly].clipped) + ": " +
                    describe(e));
    if (!covered) visible.push_back(i);
  }
  for (size_t a = 0; a < visible.size(); ++a)
    for (size_t b = a + 1; b < visible.size(); ++b)
      if (intersect(log[visible[a]].clipped, log[visible[b]].clipped))
        out.push_back("texts overlap: " + describe(log[visible[a]]) + " and " +
                      describe(log[visible[b]]));
  return out;
}

std::vector<std::string> ui_fit_problems_all_locales(const ui_draw_fn& draw) {
  std::vector<std::string> out;
  auto frame = std::make_unique<qm_frame>();
  const unsigned saved = qm_ui_locale();
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    qm_ui_set_locale(l);
    for (const std::string& p : ui_fit_problems(ui_draw_logged(frame.get(), draw)))
      out.push_back(std::string(qm_locale_codes[l]) + ": " + p);
  }
  qm_ui_set_locale(saved);
  return out;
}

::testing::AssertionResult ui_fits_all_locales(const ui_draw_fn& draw) {
  std::vector<std::string> problems = ui_fit_problems_all_locales(draw);
  if (problems.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  for (const std::string& p : problems) r << p << "\n";
  return r;
}

}  // namespace qmtest
