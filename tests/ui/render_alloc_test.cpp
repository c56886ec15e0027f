// Drawing a frame must not touch the heap: the window redraws up to four times a second and
// every renderer writes pixels from fixed records.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ui/core/catalog.h"
#include "ui/monitor/monitor.h"
#include "ui_shots.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_RENDER_ALLOC_HOOK 1
#endif
#endif

#ifdef QM_RENDER_ALLOC_HOOK
#include <sanitizer/allocator_interface.h>
#endif

namespace {

#ifdef QM_RENDER_ALLOC_HOOK
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_count{0};

// The sanitizer's allocator serves malloc, calloc, realloc and operator new alike; it takes a
// few hooks.
void on_malloc(const volatile void*, size_t) {
  if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1);
}
void on_free(const volatile void*) {}
#endif

TEST(RenderAlloc, DrawingFramesAllocatesNothing) {
#ifndef QM_RENDER_ALLOC_HOOK
  GTEST_SKIP() << "allocation counting needs the sanitizer build";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(hooked);
  auto frame = std::make_unique<qm_frame>();
  const std::vector<qmui::UiShot> shots = qmui::all_ui_shots();
  uint32_t w, h;
  qmui::shot_logo(&w, &h);  // loaded once, outside the count

  g_count = 0;
  g_armed = true;
  void* (*volatile alloc)(size_t) = malloc;  // not optimised away
  void* probe = alloc(16);  // the counter sees what happens while armed
  g_armed = false;
  free(probe);
  ASSERT_EQ(g_count.load(), 1u);

  g_count = 0;
  g_armed = true;
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    qm_ui_set_locale(l);
    for (const qmui::UiShot& s : shots) s.draw(frame.get());
    field_box(frame.get(), 100, 600, 300, "some text", "HOST", true, true);
    field_box(frame.get(), 100, 600, 10, "some text", "HOST", true, true);
    button(frame.get(), 100, 650, "START", true, QM_COLOR_ACCENT);
    checkbox(frame.get(), 100, 700, true, QM_COLOR_ACCENT);
    for (const qm_icon* i : {&qm_icon_folder, &qm_icon_lock, &qm_icon_usb_wifi})
      draw_icon(frame.get(), i, 500, 600);
    qm_ui_set_tab_hint_ctrl(1);
    draw_footer(frame.get(), 3);
    qm_ui_set_tab_hint_ctrl(0);
  }
  g_armed = false;
  qm_ui_set_locale(0);
  EXPECT_EQ(g_count.load(), 0u);
#endif
}

}  // namespace
