// What the Wi-Fi, traffic and settings glue (canvas_wlan.cpp, canvas_traffic.cpp,
// canvas_settings.cpp) reaches outside the process, each behind a hook so tests put a fake in
// its place, plus the per-process socket list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/provider_host.h"
#include "platform/wifi.h"
#include "ui/traffic/traffic.h"
#include "update/update.h"

struct CanvasSystemHooks {
  // The Wi-Fi service; null: NetworkManager on the system bus.
  std::function<std::unique_ptr<qm_wifi>()> wifi;
  // The captive-portal test page (plain HTTP); empty: the build's.
  std::string portal_url;
  // Opens a page in the browser (argv of xdg-open); null: runs xdg-open without a shell.
  std::function<void(const std::string& url)> open_url;
  // Reverse DNS of an address text (on the lookup thread); null: getnameinfo, name required.
  std::function<std::string(const std::string& address)> resolve;
  // The socket collection; null: qm_traffic_collect.
  std::function<size_t(qm_traffic_row* rows, size_t max, uint64_t* unreadable)> collect;
  // The provider host's path; null: qm_provider_helper under the install prefix.
  std::function<std::string()> provider;
  // The signature check; null: the release key (qm_update_verify_detached).
  qm_provider_verify_fn verify = nullptr;
  // Bound of a "blocklist" or "status" run.
  int64_t provider_timeout_ms = 10000;
  // Update feed and running version; empty: the build's.
  std::string feed_url;
  std::string version;
  // The install (on its thread); null: qm_update_install with the install prefix.
  std::function<int(const qm_update_release& release, qm_update_progress_fn progress, void* ctx)>
      install;
  // Whether only root may install an update of this installation (the package manager's);
  // null: qm_update_needs_root of the install prefix.
  std::function<bool()> needs_root;
  // The "install now?" question; true for "STOP AND INSTALL". Null: SDL_ShowMessageBox.
  std::function<bool(const char* message, const char* detail, const char* yes, const char* no)>
      confirm;
  // The running executable for the login item; empty: /proc/self/exe.
  std::string exe_path;
};

// The hooks every canvas created from now on uses (main thread; set before Canvas::create).
CanvasSystemHooks& qm_canvas_system_hooks();

// The programs holding internet sockets: up to max rows sorted by application then remote,
// merged per application, remote address, port and direction; *unreadable counts processes
// whose sockets could not be read. Loopback peers and loopback listeners give no row.
size_t qm_traffic_collect(qm_traffic_row* rows, size_t max, uint64_t* unreadable);

// Number of reverse lookups started so far (tests).
uint64_t qm_canvas_dns_lookups();

class Canvas;
// The hooks one canvas uses (copied from qm_canvas_system_hooks when it first needed them).
CanvasSystemHooks& qm_canvas_hooks(Canvas& canvas);
// A provider-host process is running or about to run (the launch guard is held).
bool qm_canvas_provider_busy(Canvas& canvas);
// Returns once the blocklist saves and pushes queued so far have run (tests).
void qm_canvas_blocklist_wait(Canvas& canvas);
// An "activate" run is under way.
bool qm_canvas_activation_running(Canvas& canvas);
