// The state of the Wi-Fi, traffic and settings glue (canvas_system.cpp, canvas_wlan.cpp,
// canvas_traffic.cpp, canvas_settings.cpp) and the helpers the three tabs share. Only those
// files include it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/canvas.h"
#include "app/shell_files.h"
#include "app/system_glue.h"

namespace canvas_glue {

bool verify_default(const void* data, size_t length, const char* sig, size_t sig_length);
void open_url_default(const std::string& url);

}  // namespace canvas_glue

struct CanvasSystem {
  // Ends a provider-host run at once when the canvas goes (the threads below are then joined).
  ~CanvasSystem() { stopping = true; }
  std::atomic<bool> stopping{false};
  CanvasSystemHooks hooks;
  std::shared_ptr<qm_wifi> wifi;  // made on the Wi-Fi thread's first use
  std::map<std::string, std::vector<qm_wifi_network>> wlanScans;
  std::unordered_map<std::string, std::string> hostNames;  // "" marks a lookup under way or failed
  bool trafficBusy = false;
  bool wlanListing = false;
  std::shared_ptr<qm_provider_guard> guard = std::make_shared<qm_provider_guard>();
  // Activation (main thread).
  bool activationRunning = false;
  bool activationTried = false;
  bool activationFailed = false;
  int32_t activationLast = QM_EXTENSION_UNKNOWN;
  std::string activationBuffer;
  qm_update_release updateRelease{};
  bool installPending = false;
  // Threads; declared last so they stop first, while the state above still exists.
  std::unique_ptr<SerialQueue> wifiQueue = std::make_unique<SerialQueue>(false);
  std::unique_ptr<SerialQueue> dnsQueue = std::make_unique<SerialQueue>(false);
  std::unique_ptr<SerialQueue> blocklistQueue = std::make_unique<SerialQueue>(true);
  std::unique_ptr<SerialQueue> utilityQueue = std::make_unique<SerialQueue>(true);
  std::unique_ptr<SerialQueue> activationQueue = std::make_unique<SerialQueue>(true);

  std::string providerPath() const {
    return hooks.provider ? hooks.provider() : qm_provider_helper(qm_install_prefix().c_str());
  }
  qm_provider_verify_fn verify() const { return hooks.verify ? hooks.verify : canvas_glue::verify_default; }
  std::string version() const {
    return hooks.version.empty() ? QM_UPDATE_RUNNING_VERSION : hooks.version;
  }
  void openUrl(const std::string& url) const {
    if (hooks.open_url) hooks.open_url(url);
    else canvas_glue::open_url_default(url);
  }
};

namespace canvas_glue {

void copy_text(char* out, size_t size, const std::string& s);
void set_status(char* out, size_t size, const char* text);
// The arrow, activate and escape keys as one index (0 up, 1 down, 2 left, 3 right,
// 4 activate, 5 escape); -1 for any other key.
int32_t arrow_index(uint16_t c);

// Work that holds nothing of the canvas but copies and weak references (network checks,
// the socket collection, the install) runs on a thread of its own, so quitting never waits
// for a slow server.
void run_detached(std::function<void()> task);

// Runs fn on the main thread with the canvas when it still exists.
template <class F>
void post_main(const std::weak_ptr<Canvas>& weak, const std::shared_ptr<MainQueue>& queue, F fn) {
  queue->post([weak, fn = std::move(fn)]() mutable {
    if (auto c = weak.lock()) fn(*c);
  });
}

// Provider-host runs share one launch guard: the blocklist push (traffic) and the extension
// status and activation (settings).
enum class push_outcome { sent, unverified, busy, none };
push_outcome push_blocklist(const CanvasSystem* s, const std::string& path);
void report_push(const std::weak_ptr<Canvas>& weak, const std::shared_ptr<MainQueue>& q,
                 push_outcome o, bool retry);
// Releases the guard; a push that waited meanwhile runs once now, with the latest saved file.
void release_provider(CanvasSystem* s, const std::weak_ptr<Canvas>& weak,
                      const std::shared_ptr<MainQueue>& q);

}  // namespace canvas_glue
