// The menu-bar item of a Linux desktop: a StatusNotifierItem on the session bus with a small
// fixed menu (com.canonical.dbusmenu). It exists only when a StatusNotifierWatcher runs; the
// caller then hides its window to the item, and without one it minimises instead.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Called on the item's own thread; post to the main thread from there.
struct qm_status_item_callbacks {
  void (*open)(void* context);  // Activate, or the menu's "Open Quaymarten"
  void (*quit)(void* context);  // the menu's "Quit Quaymarten"
  void* context;
};

struct qm_status_item;

// Registers the item with the session's watcher. `rgba` (straight alpha, may be null) becomes
// the icon, scaled to 18 pixels wide; without it the item shows the title "QM". The menu texts
// are given translated. Null when there is no session bus or no watcher, or registering failed.
qm_status_item* qm_status_item_create(const uint8_t* rgba, uint32_t width, uint32_t height,
                                      const char* open_text, const char* quit_text,
                                      qm_status_item_callbacks callbacks);
// Unregisters (the bus name goes) and stops the item's thread.
void qm_status_item_destroy(qm_status_item* item);
