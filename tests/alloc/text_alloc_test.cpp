// Looking up, measuring, cutting and drawing text must never touch the heap: renderers run for
// every frame, and the catalog and font are constant tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <new>

#include "ui/core/text.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QM_TEST_ASAN 1
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_allocations{0};

void count() {
  if (g_armed.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}

}  // namespace

#ifdef QM_TEST_ASAN
#include <sanitizer/allocator_interface.h>
// The sanitizer's allocator serves malloc, calloc, realloc and every operator new alike.
namespace {
void on_malloc(const volatile void*, size_t) { count(); }
void on_free(const volatile void*) {}
const bool g_hooked = [] { return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0; }();
}  // namespace
#else
// Without the sanitizer, count what C++ code allocates through operator new.
namespace {
const bool g_hooked = true;
}
void* operator new(size_t n) {
  count();
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#endif

namespace {

// Runs fn with the counter armed and returns how many allocations it made.
template <class F>
size_t allocations_in(F&& fn) {
  g_allocations = 0;
  g_armed = true;
  fn();
  g_armed = false;
  return g_allocations.load();
}

TEST(TextAlloc, LookupsCellsAndDrawingAllocateNothing) {
  ASSERT_TRUE(g_hooked);
  auto frame = std::make_unique<qm_frame>();
  char buf[64];
  unsigned sink = 0;

  // The counter sees an allocation made while it is armed. Called through volatile pointers:
  // an optimiser may drop a new-expression whose memory nothing uses.
#ifdef QM_TEST_ASAN
  void* (*volatile alloc)(size_t) = malloc;
  EXPECT_GE(allocations_in([&] { free(alloc(32)); }), 1u);
#endif
  void* (*volatile op_new)(size_t) = static_cast<void* (*)(size_t)>(&::operator new);
  void (*volatile op_delete)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete);
  EXPECT_GE(allocations_in([&] { op_delete(op_new(sizeof(int))); }), 1u);

  const size_t n = allocations_in([&] {
    for (unsigned l = 0; l < QM_LOCALE_COUNT + 1; ++l) {
      qm_ui_set_locale(l);
      for (size_t k = 0; k < QM_STRING_COUNT; ++k) {
        const char* key = qm_string_keys[k];
        const char* t = qm_tr(key);
        sink += qm_text_cells(t) + static_cast<unsigned>(qm_text_drawable(t));
        sink += static_cast<unsigned char>(qm_text_truncate(buf, sizeof buf, t, 20)[0]);
        text(frame.get(), static_cast<int32_t>(k % 7) * 150 - 40,
             static_cast<int32_t>(k % 40) * 20 - 10, key, 1 + static_cast<int32_t>(k % 3), 0xFFFFFF);
      }
    }
    sink += static_cast<unsigned>(qm_string_find("NOT A KEY") + 1);
    text_raw(frame.get(), 10, 10, "Stra\xC3\x9F" "e e\xCC\x81 \xC3\xA6 $\t\xE2\x82", 3, 0x42D6B4);
    for (unsigned c = 0; c < 256; ++c) draw_glyph(frame.get(), 5, 5, static_cast<unsigned char>(c), 2, 1);
    for (int32_t m = 0; m <= 11; ++m) draw_mark(frame.get(), 5, 5, m, 2, 1);
    int32_t mark;
    for (uint32_t cp = 0; cp < 0x400; ++cp) sink += glyph_for(cp, &mark);
    qm_frame_fill(frame.get(), -5, -5, 2000, 2000, 0x0A101B);
    sink += static_cast<unsigned>(qm_frame_hash(frame->px, sizeof frame->px));
  });
  qm_ui_set_locale(0);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(sink, 0u);
}

}  // namespace
