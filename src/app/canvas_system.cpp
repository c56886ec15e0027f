// Tab glue for the Wi-Fi, traffic and settings tabs: the adapter and network lists from the
// Wi-Fi service, the Wi-Fi actions on a worker thread (each request wiped after use), the
// captive-portal probe, the connection list with reverse names and provider labels, the
// blocklist save and its hand-off to the provider host, the extension state and activation,
// the login item and the update check and install.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/canvas.h"
#include "app/shell_files.h"
#include "app/system_glue.h"
#include "platform/login_item.h"
#include "platform/proc_sockets.h"
#include "platform/raii.h"
#include "platform/utf8.h"
#include "ui/core/catalog.h"
#include "ui/core/platform_texts.h"

#ifndef QM_VENDOR_HOST
#define QM_VENDOR_HOST "quaymarten.com"
#endif
// The captive-portal test page answers plain HTTP with a body holding "Success".
#define QM_PORTAL_URL "http://captive." QM_VENDOR_HOST "/hotspot-detect.html"
#define QM_VENDOR_SITE "https://" QM_VENDOR_HOST

extern char** environ;

namespace {

std::atomic<uint64_t> g_dns_lookups{0};
constexpr size_t kTrafficRows = 256;
constexpr size_t kMaxHostNames = 4096;
constexpr int64_t kActivationBoundMs = 30 * 60 * 1000;  // waits for the user's approval

void copy_text(char* out, size_t size, const std::string& s) {
  const size_t n = std::min(size - 1, s.size());
  memcpy(out, s.data(), n);
  out[n] = '\0';
}

void set_status(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

bool verify_default(const void* data, size_t length, const char* sig, size_t sig_length) {
  return qm_update_verify_detached(data, length, sig, sig_length);
}

void open_url_default(const std::string& url) {
  // By argv, never through a shell; the child is reaped on a thread of its own.
  const std::string opener = "/usr/bin/xdg-open";
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

std::string resolve_default(const std::string& address) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* ai = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &ai) != 0 || !ai) return {};
  char name[1025] = "";
  const int r = getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  freeaddrinfo(ai);
  return r == 0 ? std::string(name) : std::string();
}

size_t write_body(char* data, size_t size, size_t count, void* ctx) {
  auto* body = static_cast<std::string*>(ctx);
  const size_t n = size * count;
  if (body->size() + n > 65536) return 0;
  body->append(data, n);
  return n;
}

// 0 failed, 1 no portal ("Success" in the body), 2 a login page.
int32_t portal_probe(const std::string& url) {
  qm::curl_global_once();
  qm::curl_easy_ptr h(curl_easy_init());
  if (!h) return 0;
  std::string body;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 8000L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h.get()) != CURLE_OK) return 0;
  return body.find("Success") != std::string::npos ? 1 : 2;
}

// The view's network record of a scan result.
qm_wlan_network view_network(const qm_wifi_network& n) {
  qm_wlan_network v{};
  v.ssid_known = !n.ssid.empty();
  copy_text(v.ssid, sizeof v.ssid, n.ssid);
  v.rssi = n.rssi;
  v.channel = n.channel;
  v.band_mhz = n.band_mhz;
  v.security = static_cast<int32_t>(n.security);
  v.wpa3 = n.wpa3;
  return v;
}

bool by_app(const qm_traffic_row& a, const qm_traffic_row& b) {
  const int c = strcmp(a.app, b.app);
  return c != 0 ? c < 0 : strcmp(a.remote, b.remote) < 0;
}

}  // namespace

// ----- the glue's state -----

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
  qm_provider_verify_fn verify() const { return hooks.verify ? hooks.verify : verify_default; }
  std::string version() const {
    return hooks.version.empty() ? QM_UPDATE_RUNNING_VERSION : hooks.version;
  }
  void openUrl(const std::string& url) const {
    if (hooks.open_url) hooks.open_url(url);
    else open_url_default(url);
  }
};

CanvasSystemHooks& qm_canvas_system_hooks() {
  static CanvasSystemHooks hooks;
  return hooks;
}

uint64_t qm_canvas_dns_lookups() { return g_dns_lookups.load(); }
CanvasSystemHooks& qm_canvas_hooks(Canvas& canvas) { return canvas.sys().hooks; }
bool qm_canvas_provider_busy(Canvas& canvas) { return canvas.sys().guard->held(); }
void qm_canvas_blocklist_wait(Canvas& canvas) {
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  canvas.sys().blocklistQueue->post([reached] { reached->set_value(); });
  done.wait();
}
bool qm_canvas_activation_running(Canvas& canvas) { return canvas.sys().activationRunning; }

CanvasSystem& Canvas::sys() {
  if (!system) {
    system = std::make_shared<CanvasSystem>();
    system->hooks = qm_canvas_system_hooks();
  }
  return *system;
}

namespace {

// Work that holds nothing of the canvas but copies and weak references (network checks,
// the socket collection, the install) runs on a thread of its own, so quitting never waits
// for a slow server.
void run_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Runs fn on the main thread with the canvas when it still exists.
template <class F>
void post_main(const std::weak_ptr<Canvas>& weak, const std::shared_ptr<MainQueue>& queue, F fn) {
  queue->post([weak, fn = std::move(fn)]() mutable {
    if (auto c = weak.lock()) fn(*c);
  });
}

qm_wifi* wifi_of(CanvasSystem* s) {
  if (!s->wifi) {
    auto w = s->hooks.wifi ? s->hooks.wifi() : qm_wifi_open();
    s->wifi = std::shared_ptr<qm_wifi>(std::move(w));
  }
  return s->wifi.get();
}

}  // namespace

// ----- Wi-Fi -----

namespace {

int32_t arrow_index(uint16_t c) {
  switch (c) {
    case QM_KEY_UP: return 0;
    case QM_KEY_DOWN: return 1;
    case QM_KEY_LEFT: return 2;
    case QM_KEY_RIGHT: return 3;
    case QM_KEY_RETURN:
    case QM_KEY_ENTER:
    case QM_KEY_LINEFEED:
    case QM_KEY_SPACE: return 4;
    case QM_KEY_ESCAPE: return 5;
    default: return -1;
  }
}

// Builds the view's adapter records (main thread) from the service's adapters and the kept scans.
void build_adapters(Canvas& c, const std::vector<qm_wifi_adapter>& list) {
  CanvasSystem& s = c.sys();
  auto* records = static_cast<qm_wlan_adapter*>(calloc(QM_WLAN_MAX_ADAPTERS, sizeof(qm_wlan_adapter)));
  if (!records) return;
  size_t n = 0;
  bool all_hidden_somewhere = false;
  for (const auto& a : list) {
    if (n == QM_WLAN_MAX_ADAPTERS) break;
    qm_wlan_adapter& r = records[n++];
    copy_text(r.name, sizeof r.name, a.name);
    set_status(r.label, sizeof r.label, "WI-FI");
    for (uint64_t i = 0; i < c.observation.count; ++i) {
      const auto& p = c.observation.paths[i];
      if (a.name == p.name && p.label[0]) {
        copy_text(r.label, sizeof r.label, p.label);
        r.usb = strstr(p.label, "USB") != nullptr;
      }
    }
    r.powered = a.powered;
    r.connected = a.connected;
    r.rssi = a.connected ? a.rssi : 0;
    r.ssid_known = a.connected && !a.ssid.empty();
    copy_text(r.ssid, sizeof r.ssid, a.ssid);
    const auto it = s.wlanScans.find(a.name);
    if (it == s.wlanScans.end()) continue;
    r.scanned = true;
    std::vector<qm_wifi_network> sorted = it->second;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const qm_wifi_network& x, const qm_wifi_network& y) { return x.rssi > y.rssi; });
    std::vector<std::string> taken;
    bool named = false;
    for (const auto& net : sorted) {
      if (r.count == QM_WLAN_MAX_NETWORKS) break;
      if (!net.ssid.empty()) {
        if (std::find(taken.begin(), taken.end(), net.ssid) != taken.end()) continue;
        taken.push_back(net.ssid);
        named = true;
      }
      qm_wlan_network v = view_network(net);
      v.current = r.connected && r.ssid_known && v.ssid_known && net.ssid == a.ssid;
      r.networks[r.count++] = v;
    }
    if (r.count > 0 && !named) all_hidden_somewhere = true;
  }
  c.wlan.location_needed = all_hidden_somewhere;
  qm_wlan_set_adapters(&c.wlan, records, n);
  free(records);
}

}  // namespace

void Canvas::wlanRefresh() {
  CanvasSystem& s = sys();
  if (s.wlanListing) return;
  s.wlanListing = true;
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  s.wifiQueue->post([weak, q = queue, sp] {
    std::vector<qm_wifi_adapter> list;
    qm_wifi* w = wifi_of(sp);
    if (w) w->adapters(&list);
    post_main(weak, q, [list](Canvas& c) {
      c.sys().wlanListing = false;
      build_adapters(c, list);
      c.renderFrame();
    });
  });
}

void Canvas::wlanDone(const std::string& message, bool error) {
  wlan.busy = false;
  qm_wlan_set_status(&wlan, message.c_str(), error);
  wlanRefresh();
  renderFrame();
}

void Canvas::wlanPortalCheck() {
  CanvasSystem& s = sys();
  const std::string url = s.hooks.portal_url.empty() ? QM_PORTAL_URL : s.hooks.portal_url;
  std::weak_ptr<Canvas> weak = weak_from_this();
  run_detached([weak, q = queue, url] {
    const int32_t portal = portal_probe(url);
    post_main(weak, q, [portal](Canvas& c) {
      c.wlan.portal = portal;
      if (portal == QM_WLAN_PORTAL_LOGIN)
        qm_wlan_set_status(&c.wlan, "CONNECTED: THIS NETWORK NEEDS A WEB LOGIN", false);
      c.renderFrame();
    });
  });
}

void Canvas::wlanKey(const qm_key_event& k) {
  uint16_t c = k.key;
  if (wlan.editing && (k.modifiers & QM_MOD_COMMAND) && (c == 'v' || c == 'V')) {
    const std::string text = host ? host->clipboard_text() : std::string();
    qm_wlan_text(&wlan, text.data(), text.size());
    renderFrame();
    return;
  }
  if (k.modifiers & (QM_MOD_CONTROL | QM_MOD_OPTION | QM_MOD_COMMAND)) {
    if (host) host->unhandled_key(k);
    return;
  }
  if (wlan.editing && c < 0xF700 && c >= 0x20 && c != QM_KEY_DELETE && k.text[0]) {
    qm_wlan_text(&wlan, k.text, strlen(k.text));
    renderFrame();
    return;
  }
  int32_t key = arrow_index(c);
  if (c == QM_KEY_SPACE && wlan.editing) key = -1;
  if (c == QM_KEY_TAB || c == QM_KEY_BACKTAB) key = QM_WLAN_KEY_TAB;
  if (c == QM_KEY_DELETE || c == QM_KEY_BACKSPACE) key = QM_WLAN_KEY_BACKSPACE;
  if (key >= 0) wlanCommand(qm_wlan_key_action(&wlan, key));
  renderFrame();
}

void Canvas::wlanCommand(int32_t command) {
  if (command == QM_WLAN_CMD_NONE) {
    renderFrame();
    return;
  }
  CanvasSystem& s = sys();
  qm_wlan_request request{};
  qm_wlan_take_request(&wlan, command, &request);
  switch (request.type) {
    case QM_WLAN_CMD_LOCATION:
      // Network names need no permission here: nothing to ask, nothing to open.
      qm_wlan_wipe_request(&request);
      wlan.busy = false;
      wlan.location_needed = false;
      renderFrame();
      return;
    case QM_WLAN_CMD_LOGIN_PAGE:
      qm_wlan_wipe_request(&request);
      wlan.busy = false;
      s.openUrl(s.hooks.portal_url.empty() ? QM_PORTAL_URL : s.hooks.portal_url);
      renderFrame();
      return;
    default: break;
  }
  const int32_t type = request.type;
  if (type != QM_WLAN_CMD_FORGET) {
    qm_wlan_set_status(&wlan,
                       type == QM_WLAN_CMD_SCAN      ? "SCANNING..."
                       : type == QM_WLAN_CMD_CONNECT ? "CONNECTING..."
                                                     : "DISCONNECTING...",
                       false);
    wlan.portal = QM_WLAN_PORTAL_UNCHECKED;
  }
  renderFrame();
  // The request with its password crosses to the worker in a heap copy that the worker wipes.
  auto* heap = new (std::nothrow) qm_wlan_request(request);
  qm_wlan_wipe_request(&request);
  if (!heap) {
    wlanDone("OUT OF MEMORY", true);
    return;
  }
  std::vector<qm_wifi_network> known;
  if (const auto it = s.wlanScans.find(heap->interface); it != s.wlanScans.end()) known = it->second;
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  s.wifiQueue->post([weak, q = queue, sp, heap, known = std::move(known)] {
    struct result {
      std::string message;
      bool error = false;
      bool has_scan = false;
      std::vector<qm_wifi_network> scan;
      bool joined = false;
    } r;
    const std::string iface = heap->interface;
    // Names and passwords that are not UTF-8 never reach the Wi-Fi service.
    const bool bad_text = heap->type == QM_WLAN_CMD_CONNECT &&
                          (!qm_utf8_valid(heap->user, strlen(heap->user)) ||
                           !qm_utf8_valid(heap->password, strlen(heap->password)));
    qm_wifi* w = bad_text ? nullptr : wifi_of(sp);
    std::vector<qm_wifi_adapter> list;
    bool present = false;
    if (w && w->adapters(&list))
      for (const auto& a : list) present = present || a.name == iface;
    if (bad_text) {
      r.message = "PASSWORD OR USER NAME HAS INVALID CHARACTERS";
      r.error = true;
    } else if (!present) {
      r.message = "ADAPTER IS GONE";
      r.error = true;
    } else if (heap->type == QM_WLAN_CMD_DISCONNECT) {
      w->leave(iface);
      r.message = "DISCONNECTED";
    } else if (heap->type == QM_WLAN_CMD_FORGET) {
      const int32_t n = w->forget(std::string(heap->ssid));
      r.message = n > 0 ? "NETWORK FORGOTTEN" : "NETWORK NOT FORGOTTEN (CANCELLED OR NOT SAVED)";
      r.error = n <= 0;
    } else if (heap->type == QM_WLAN_CMD_SCAN) {
      if (w->scan(iface, &r.scan, std::string()) != QM_WIFI_OK) {
        r.message = "SCAN FAILED";
        r.error = true;
      } else {
        r.has_scan = true;
      }
    } else if (heap->type == QM_WLAN_CMD_CONNECT) {
      const std::string ssid = heap->ssid;
      const std::string user = heap->user;
      std::string password = heap->password;
      auto strongest = [&ssid](const std::vector<qm_wifi_network>& v) -> const qm_wifi_network* {
        const qm_wifi_network* best = nullptr;
        for (const auto& n : v)
          if (n.ssid == ssid && (!best || n.rssi > best->rssi)) best = &n;
        return best;
      };
      const qm_wifi_network* target = strongest(known);
      std::vector<qm_wifi_network> fresh;
      if (!target && !ssid.empty() && w->scan(iface, &fresh, ssid) == QM_WIFI_OK) target = strongest(fresh);
      if (!target) {
        r.message = "NETWORK NOT FOUND NEARBY";
        r.error = true;
      } else {
        // Enterprise networks take the user name and password, any other only the password.
        const qm_wifi_network t = *target;
        const int32_t j = w->join(iface, t, t.security == qm_wifi_security::enterprise ? user : "",
                                  password);
        if (j == QM_WIFI_OK) {
          r.message = "CONNECTED";
          r.joined = true;
        } else if (j == QM_WIFI_BAD_TEXT) {
          r.message = "PASSWORD OR USER NAME HAS INVALID CHARACTERS";
          r.error = true;
        } else if (j == QM_WIFI_SECRETS) {
          r.message = "CONNECT FAILED: CHECK THE PASSWORD";
          r.error = true;
        } else {
          r.message = "CONNECT FAILED (WRONG PASSWORD OR REFUSED BY THE NETWORK)";
          r.error = true;
        }
      }
      OPENSSL_cleanse(password.data(), password.size());
    }
    qm_wlan_wipe_request(heap);
    delete heap;
    post_main(weak, q, [r = std::move(r), iface](Canvas& c) mutable {
      std::string message = r.message;
      if (r.has_scan) {
        char text[120];
        snprintf(text, sizeof text, qm_tr("FOUND %lu NETWORKS"),
                 static_cast<unsigned long>(r.scan.size()));
        c.sys().wlanScans[iface] = std::move(r.scan);
        message = text;
      }
      c.wlanDone(message, r.error);
      if (r.joined) c.wlanPortalCheck();
    });
  });
}

// ----- traffic -----

size_t qm_traffic_collect(qm_traffic_row* rows, size_t max, uint64_t* unreadable) {
  size_t n = 0;
  uint64_t bad = 0;
  const bool ok = qm_proc_sockets(
      [&](const qm_proc_socket& s) {
        if (n >= max) return false;
        qm_traffic_row r{};
        set_status(r.app, sizeof r.app, s.comm[0] ? s.comm : "?");
        r.pid = s.pid;
        r.tcp = s.tcp;
        r.ipv6 = s.ipv6;
        r.local_port = s.local_port;
        set_status(r.local, sizeof r.local, s.local);
        const bool loop_local = !strcmp(s.local, "127.0.0.1") || !strcmp(s.local, "::1");
        const bool loop_remote = !strcmp(s.remote, "127.0.0.1") || !strcmp(s.remote, "::1");
        if (s.listening) {
          if (loop_local) return true;
          r.direction = 2;
          set_status(r.remote, sizeof r.remote, "*");
        } else {
          if (s.remote_port == 0 || loop_remote) return true;
          r.direction = 0;
          r.connected = s.tcp ? s.established : true;
          r.remote_port = s.remote_port;
          set_status(r.remote, sizeof r.remote, s.remote);
        }
        qm_interface_of_address(r.local, r.link, sizeof r.link);
        for (size_t i = 0; i < n; ++i) {
          qm_traffic_row& e = rows[i];
          if (!strcmp(e.app, r.app) && e.remote_port == r.remote_port && !strcmp(e.remote, r.remote) &&
              e.direction == r.direction) {
            ++e.count;
            return true;
          }
        }
        r.count = 1;
        rows[n++] = r;
        return true;
      },
      &bad);
  if (!ok) {
    if (unreadable) *unreadable = 0;
    return 0;
  }
  // A connection on a port its own process listens on was accepted: incoming.
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].direction != 0) continue;
    for (size_t k = 0; k < n; ++k)
      if (rows[k].direction == 2 && rows[k].pid == rows[i].pid &&
          rows[k].local_port == rows[i].local_port) {
        rows[i].direction = 1;
        break;
      }
  }
  std::sort(rows, rows + n, by_app);
  if (unreadable) *unreadable = bad;
  return n;
}

namespace {

void resolve_name(Canvas& c, const std::string& address) {
  CanvasSystem& s = c.sys();
  if (s.hostNames.count(address)) return;
  if (s.hostNames.size() > kMaxHostNames) return;
  s.hostNames.emplace(address, std::string());
  std::weak_ptr<Canvas> weak = c.weak_from_this();
  auto resolver = s.hooks.resolve;
  s.dnsQueue->post([weak, q = c.queue, address, resolver] {
    ++g_dns_lookups;
    const std::string name = resolver ? resolver(address) : resolve_default(address);
    if (name.empty()) return;
    post_main(weak, q, [address, name](Canvas& cv) { cv.sys().hostNames[address] = name; });
  });
}

}  // namespace

void Canvas::trafficRefresh() {
  CanvasSystem& s = sys();
  if (s.trafficBusy) return;
  s.trafficBusy = true;
  std::weak_ptr<Canvas> weak = weak_from_this();
  auto collect = s.hooks.collect;
  run_detached([weak, q = queue, collect] {
    std::shared_ptr<qm_traffic_row> rows(
        static_cast<qm_traffic_row*>(calloc(kTrafficRows, sizeof(qm_traffic_row))), free);
    size_t n = 0;
    uint64_t unreadable = 0;
    if (rows) n = collect ? collect(rows.get(), kTrafficRows, &unreadable)
                          : qm_traffic_collect(rows.get(), kTrafficRows, &unreadable);
    post_main(weak, q, [rows, n, unreadable](Canvas& c) {
      c.sys().trafficBusy = false;
      if (!rows) return;
      CanvasSystem& sy = c.sys();
      for (size_t i = 0; i < n; ++i) {
        qm_traffic_row& r = rows.get()[i];
        if (r.direction == 2) continue;
        if (const char* p = qm_traffic_provider_from_ip(r.remote)) set_status(r.provider, sizeof r.provider, p);
        const auto it = sy.hostNames.find(r.remote);
        if (it == sy.hostNames.end()) {
          resolve_name(c, r.remote);
        } else if (!it->second.empty() && qm_traffic_set_host(&r, it->second.c_str())) {
          if (const char* p = qm_traffic_provider_from_host(r.host))
            set_status(r.provider, sizeof r.provider, p);
        }
        for (uint64_t k = 0; k < c.observation.count; ++k) {
          const auto& path = c.observation.paths[k];
          if (r.link[0] && !strcmp(path.name, r.link) && path.label[0]) {
            set_status(r.link, sizeof r.link, path.label);
            break;
          }
        }
      }
      qm_traffic_set_rows(c.traffic, rows.get(), n, unreadable, c.blocklist);
      c.renderFrame();
    });
  });
}

void Canvas::trafficKey(const qm_key_event& k) {
  if (k.modifiers & (QM_MOD_CONTROL | QM_MOD_OPTION | QM_MOD_COMMAND)) {
    if (host) host->unhandled_key(k);
    return;
  }
  int32_t key = arrow_index(k.key);
  if (k.key == QM_KEY_TAB || k.key == QM_KEY_BACKTAB) key = QM_TRAFFIC_KEY_TAB;
  if (k.key == QM_KEY_PAGE_UP) key = QM_TRAFFIC_KEY_PAGE_UP;
  if (k.key == QM_KEY_PAGE_DOWN) key = QM_TRAFFIC_KEY_PAGE_DOWN;
  if (key >= 0) trafficCommand(qm_traffic_key_action(traffic, blocklist, key));
  renderFrame();
}

namespace {

enum class push_outcome { sent, unverified, busy, none };

// Opens, verifies and runs the provider host with "blocklist" (blocklist queue). The guard is
// held by the caller.
push_outcome push_blocklist(const CanvasSystem* s, const std::string& path) {
  qm::unique_fd fd;
  const auto st = qm_provider_open(path.c_str(), s->verify(), &fd);
  if (st == qm_provider_open_status::unverified) return push_outcome::unverified;
  if (st != qm_provider_open_status::ok) return push_outcome::none;
  qm_provider_run(fd.get(), "blocklist", s->hooks.provider_timeout_ms, nullptr, &s->stopping);
  return push_outcome::sent;
}

void report_push(const std::weak_ptr<Canvas>& weak, const std::shared_ptr<MainQueue>& q,
                 push_outcome o, bool retry) {
  post_main(weak, q, [o, retry](Canvas& c) {
    if (o == push_outcome::unverified) {
      set_status(c.traffic->status, sizeof c.traffic->status,
                 "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; BLOCKLIST NOT SENT TO IT");
      c.traffic->status_error = true;
    } else if (o == push_outcome::busy) {
      set_status(c.traffic->status, sizeof c.traffic->status,
                 "THE PROVIDER HOST WAS BUSY; THE BLOCKLIST WILL BE SENT TO IT SHORTLY");
      c.traffic->status_error = false;
    } else if (retry && o == push_outcome::sent) {
      set_status(c.traffic->status, sizeof c.traffic->status, QM_TEXT_BLOCK_SAVED);
      c.traffic->status_error = false;
    }
    c.renderFrame();
  });
}

// Releases the guard; a push that waited meanwhile runs once now, with the latest saved file.
void release_provider(CanvasSystem* s, const std::weak_ptr<Canvas>& weak,
                      const std::shared_ptr<MainQueue>& q);

void retry_push(CanvasSystem* s, const std::weak_ptr<Canvas>& weak,
                const std::shared_ptr<MainQueue>& q) {
  const std::string path = s->providerPath();
  if (path.empty()) return;
  if (s->guard->acquire_for_push() != qm_provider_guard::push::now) return;
  const push_outcome o = push_blocklist(s, path);
  release_provider(s, weak, q);
  report_push(weak, q, o, true);
}

// The queues are joined before the rest of the state goes, so a task may hold the state by
// plain pointer.
void release_provider(CanvasSystem* s, const std::weak_ptr<Canvas>& weak,
                      const std::shared_ptr<MainQueue>& q) {
  if (s->guard->release()) s->blocklistQueue->post([s, weak, q] { retry_push(s, weak, q); });
}

}  // namespace

void Canvas::trafficCommand(int32_t command) {
  if (command == QM_TRAFFIC_CHANGED) {
    CanvasSystem& s = sys();
    if (blocklistUnreadable) {
      set_status(traffic->status, sizeof traffic->status,
                 "THE SAVED BLOCKLIST COULD NOT BE READ; NOT OVERWRITING IT");
      traffic->status_error = true;
      renderFrame();
      return;
    }
    std::shared_ptr<qm_blocklist> copy(static_cast<qm_blocklist*>(malloc(sizeof(qm_blocklist))), free);
    if (!copy) {
      set_status(traffic->status, sizeof traffic->status, "COULD NOT SAVE THE BLOCKLIST");
      traffic->status_error = true;
      renderFrame();
      return;
    }
    memcpy(copy.get(), blocklist, sizeof(qm_blocklist));
    std::weak_ptr<Canvas> weak = weak_from_this();
    CanvasSystem* sp = &s;
    s.blocklistQueue->post([weak, sp, q = queue, copy, path = blocklistPath()] {
      if (!qm_blocklist_save(copy.get(), path.c_str())) {
        post_main(weak, q, [](Canvas& c) {
          set_status(c.traffic->status, sizeof c.traffic->status, "COULD NOT SAVE THE BLOCKLIST");
          c.traffic->status_error = true;
          c.renderFrame();
        });
        return;
      }
      const std::string exe = sp->providerPath();
      if (exe.empty()) return;
      if (sp->guard->acquire_for_push() == qm_provider_guard::push::busy) {
        report_push(weak, q, push_outcome::busy, false);
        return;
      }
      const push_outcome o = push_blocklist(sp, exe);
      release_provider(sp, weak, q);
      report_push(weak, q, o, false);
    });
  }
  renderFrame();
}

// ----- settings -----

void Canvas::settingsKey(uint16_t c) {
  int32_t key = arrow_index(c);
  if (key > QM_SETTINGS_ACTIVATE) key = -1;
  if (key >= 0) settingsCommand(qm_settings_key_action(&settings, key));
  renderFrame();
}

void Canvas::applySettings() {
  qm_ui_set_locale(settings.s.locale);
  download.mobile_limit_bytes = uint64_t{settings.s.mobile_limit_mb} * 1000000u;
  upload.mobile_limit_bytes = uint64_t{settings.s.mobile_limit_mb} * 1000000u;
}

void Canvas::refreshLogin() {
  settings.login = qm_login_item_state();
  const bool on = settings.login == QM_LOGIN_ON;
  if (settings.login != QM_LOGIN_NOT_AVAILABLE && on != settings.s.start_at_login) {
    settings.s.start_at_login = on;
    qm_settings_save(&settings.s, settingsPath().c_str());
  }
}

namespace {

std::string exe_path(const CanvasSystem& s) {
  if (!s.hooks.exe_path.empty()) return s.hooks.exe_path;
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void Canvas::settingsCommand(int32_t command) {
  settings.status[0] = '\0';
  CanvasSystem& s = sys();
  switch (command) {
    case QM_SETTINGS_CHANGED:
      if (!qm_settings_save(&settings.s, settingsPath().c_str()))
        set_status(settings.status, sizeof settings.status, "COULD NOT SAVE THE SETTINGS");
      applySettings();
      break;
    case QM_SETTINGS_SETUP_EXTENSION:
      if (s.providerPath().empty()) {
        set_status(settings.status, sizeof settings.status, QM_TEXT_EXTENSION_NOT_INSTALLED);
      } else if (settings.extension == QM_EXTENSION_AWAITING_APPROVAL || s.activationRunning) {
        // The approval happens in the provider host's own prompt; there is no pane to open.
      } else if (settings.extension != QM_EXTENSION_ENABLED) {
        s.activationFailed = false;
        s.activationLast = QM_EXTENSION_UNKNOWN;
        startActivation();
      }
      break;
    case QM_SETTINGS_LOGIN_TOGGLED: {
      const int r = qm_login_item_set(settings.s.start_at_login, exe_path(s).c_str());
      refreshLogin();
      if (r != 0) set_status(settings.status, sizeof settings.status, QM_TEXT_LOGIN_ITEM_FAILED);
      break;
    }
    case QM_SETTINGS_CHECK_UPDATE: startUpdateCheck(); return;
    case QM_SETTINGS_OPEN_RELEASE: s.openUrl(std::string(QM_VENDOR_SITE) + "/download/"); break;
    case QM_SETTINGS_INSTALL_UPDATE: installUpdate(); return;
    case QM_SETTINGS_OPEN_EXTENSION_PAGE:
      s.openUrl(std::string(QM_VENDOR_SITE) +
                (settings.s.locale == QM_LOCALE_DE ? "/de/extension/" : "/extension/"));
      break;
    default: break;
  }
  renderFrame();
}

void Canvas::refreshExtension() {
  refreshLogin();
  CanvasSystem& s = sys();
  const std::string exe = s.providerPath();
  if (exe.empty()) {
    settings.extension = QM_EXTENSION_NOT_IN_BUILD;
    renderFrame();
    return;
  }
  if (s.activationRunning || !s.guard->acquire()) {
    renderFrame();
    return;
  }
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  s.utilityQueue->post([weak, q = queue, sp, exe] {
    qm::unique_fd fd;
    const auto st = qm_provider_open(exe.c_str(), sp->verify(), &fd);
    int32_t state = QM_EXTENSION_UNKNOWN;
    if (st == qm_provider_open_status::ok) {
      std::string output;
      const auto r = qm_provider_run(fd.get(), "status", sp->hooks.provider_timeout_ms,
                                     [&output](const char* d, size_t n) {
                                       if (output.size() < 65536) output.append(d, n);
                                     },
                                     &sp->stopping);
      if (r.started && !r.killed && r.exit_status == 0)
        state = qm_provider_status_from_output(output, qm_extension_from_json);
    }
    release_provider(sp, weak, q);
    const bool unverified = st == qm_provider_open_status::unverified;
    post_main(weak, q, [state, unverified](Canvas& c) {
      CanvasSystem& sy = c.sys();
      if (unverified)
        set_status(c.settings.status, sizeof c.settings.status,
                   "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED");
      int32_t shown = state;
      if (sy.activationLast == QM_EXTENSION_AWAITING_APPROVAL) {
        if (state == QM_EXTENSION_UNKNOWN || state == QM_EXTENSION_AWAITING_APPROVAL)
          shown = QM_EXTENSION_AWAITING_APPROVAL;
        else
          sy.activationLast = QM_EXTENSION_UNKNOWN;
      }
      if (state != QM_EXTENSION_ENABLED && sy.activationFailed) shown = QM_EXTENSION_FAILED;
      c.settings.extension = shown;
      if (state != QM_EXTENSION_UNKNOWN && state != QM_EXTENSION_ENABLED && !sy.activationTried)
        c.startActivation();
      c.renderFrame();
    });
  });
}

void Canvas::startActivation() {
  CanvasSystem& s = sys();
  const std::string exe = s.providerPath();
  if (exe.empty() || s.activationRunning || getenv("QUAYMARTEN_NO_ACTIVATE")) return;
  if (!s.guard->acquire()) return;
  s.activationTried = true;
  qm::unique_fd fd;
  if (qm_provider_open(exe.c_str(), s.verify(), &fd) != qm_provider_open_status::ok) {
    s.guard->release();
    set_status(settings.status, sizeof settings.status,
               "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; EXTENSION NOT ACTIVATED");
    renderFrame();
    return;
  }
  s.activationRunning = true;
  s.activationBuffer.clear();
  settings.extension = QM_EXTENSION_ACTIVATING;
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  auto shared_fd = std::make_shared<qm::unique_fd>(std::move(fd));
  s.activationQueue->post([weak, q = queue, sp, shared_fd] {
    const auto r = qm_provider_run(shared_fd->get(), "activate", kActivationBoundMs,
                                   [&](const char* d, size_t n) {
                                     std::string chunk(d, n);
                                     post_main(weak, q, [chunk](Canvas& c) {
                                       CanvasSystem& sy = c.sys();
                                       qm_provider_split_lines(
                                           &sy.activationBuffer, chunk.data(), chunk.size(),
                                           [&c, &sy](const std::string& line) {
                                             const int32_t st = qm_extension_from_json(line.c_str());
                                             if (st == 0) return;
                                             c.settings.extension = st;
                                             sy.activationLast = st;
                                           });
                                       c.renderFrame();
                                     });
                                   },
                                   &sp->stopping);
    const int exit_status = r.started ? r.exit_status : -1;
    const bool started = r.started;
    release_provider(sp, weak, q);
    post_main(weak, q, [exit_status, started](Canvas& c) {
      CanvasSystem& sy = c.sys();
      sy.activationRunning = false;
      if (!started) {
        set_status(c.settings.status, sizeof c.settings.status, "COULD NOT START THE EXTENSION ACTIVATION");
      } else if (exit_status != 0) {
        sy.activationFailed = sy.activationLast != QM_EXTENSION_AWAITING_APPROVAL;
        if (sy.activationFailed)
          snprintf(c.settings.status, sizeof c.settings.status,
                   qm_tr("THE EXTENSION COULD NOT BE ACTIVATED (CODE %d)"), exit_status);
      } else {
        sy.activationFailed = false;
      }
      c.refreshExtension();
    });
  });
  renderFrame();
}

// ----- update -----

void Canvas::startUpdateCheck() {
  if (updateRunning) return;
  if (diagWorker) {
    settings.update = QM_UPDATE_UI_WAITING;
    renderFrame();
    return;
  }
  CanvasSystem& s = sys();
  updateRunning = true;
  settings.update = QM_UPDATE_UI_CHECKING;
  renderFrame();
  const std::string feed = s.hooks.feed_url.empty() ? qm_update_default_feed() : s.hooks.feed_url;
  const std::string version = s.version();
  std::weak_ptr<Canvas> weak = weak_from_this();
  run_detached([weak, q = queue, feed, version] {
    qm_update_release release{};
    const int status = qm_update_check(feed.c_str(), version.c_str(), &release);
    post_main(weak, q, [status, release](Canvas& c) {
      c.updateRunning = false;
      qm_settings_update_result(&c.settings, status, release.version);
      if (status == QM_UPDATE_AVAILABLE) c.sys().updateRelease = release;
      // A diagnose run asked for during the check waited for its end; a quit drops it.
      if (c.diagQueued) {
        c.diagQueued = false;
        if (!c.closing) {
          c.diagCommand(QM_DIAG_START);
          return;  // diagCommand renders
        }
      }
      c.renderFrame();
    });
  });
}

void Canvas::installUpdate() {
  CanvasSystem& s = sys();
  if (installing || updateRunning) return;
  if (settings.update != QM_UPDATE_UI_AVAILABLE && settings.update != QM_UPDATE_UI_INSTALL_FAILED) return;
  if (!qm_update_verify_signature(&s.updateRelease, "linux") ||
      qm_version_compare(s.updateRelease.version, s.version().c_str()) != 1) {
    settings.update = QM_UPDATE_UI_INSTALL_FAILED;
    set_status(settings.status, sizeof settings.status,
               qm_tr("THIS UPDATE COULD NOT BE VERIFIED - OPEN THE PAGE TO INSTALL BY HAND"));
    renderFrame();
    return;
  }
  if (!anyWorker() && !diag->report.running) {
    beginInstall();
    return;
  }
  const char* message = qm_tr("INSTALL THE UPDATE?");
  const char* detail = qm_tr("TRANSFERS AND TESTS NOW RUNNING WILL BE STOPPED, THEN QUAYMARTEN WILL QUIT TO INSTALL.");
  const char* yes = qm_tr("STOP AND INSTALL");
  const char* no = qm_tr("CANCEL");
  bool confirmed = false;
  if (s.hooks.confirm) {
    confirmed = s.hooks.confirm(message, detail, yes, no);
  } else {
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, yes},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, no},
    };
    const SDL_MessageBoxData box{SDL_MESSAGEBOX_WARNING, nullptr, message, detail, 2, buttons, nullptr};
    int button = 0;
    confirmed = SDL_ShowMessageBox(&box, &button) == 0 && button == 1;
  }
  if (confirmed) {
    installing = true;
    s.installPending = true;
    set_status(settings.status, sizeof settings.status, qm_tr("STOPPING TRANSFERS BEFORE INSTALLING"));
    if (worker) qm_gui_worker_cancel(worker);
    if (upWorker) qm_gui_upload_worker_stop(upWorker);
    if (diagWorker) qm_diag_cancel(diagWorker);
    maybeBeginInstall();
  }
  renderFrame();
}

void Canvas::maybeBeginInstall() {
  CanvasSystem& s = sys();
  if (!s.installPending || anyWorker() || diag->report.running) return;
  s.installPending = false;
  beginInstall();
}

namespace {

struct InstallNotify {
  std::weak_ptr<Canvas> canvas;
  std::shared_ptr<MainQueue> queue;
};

void install_progress(uint64_t received, uint64_t total, void* ctx) {
  auto* n = static_cast<InstallNotify*>(ctx);
  post_main(n->canvas, n->queue, [received, total](Canvas& c) {
    if (c.settings.update != QM_UPDATE_UI_DOWNLOADING) return;
    c.settings.install_received = received;
    c.settings.install_total = total;
    c.renderFrame();
  });
}

const char* install_text(int status) {
  switch (status) {
    case QM_UPDATE_INSTALL_INVALID: return "THIS UPDATE COULD NOT BE VERIFIED - OPEN THE PAGE TO INSTALL BY HAND";
    case QM_UPDATE_INSTALL_UNREACHABLE: return "THE UPDATE DOWNLOAD FAILED - CHECK THE CONNECTION";
    case QM_UPDATE_INSTALL_IO_ERROR: return "COULD NOT WRITE THE UPDATE TO DISK";
    case QM_UPDATE_MANUAL_INSTALL_REQUIRED: return "OPEN THE DOWNLOAD PAGE TO INSTALL THIS UPDATE BY HAND";
    default: return "THE UPDATE COULD NOT BE INSTALLED";
  }
}

}  // namespace

void Canvas::beginInstall() {
  CanvasSystem& s = sys();
  installing = true;
  settings.update = QM_UPDATE_UI_DOWNLOADING;
  settings.status[0] = '\0';
  settings.install_received = 0;
  settings.install_total = 0;
  renderFrame();
  auto notify = std::make_shared<InstallNotify>(InstallNotify{weak_from_this(), queue});
  const qm_update_release release = s.updateRelease;
  const std::string version = s.version();
  auto install = s.hooks.install;
  std::weak_ptr<Canvas> weak = weak_from_this();
  run_detached([weak, q = queue, notify, release, version, install] {
    int status;
    if (install) {
      status = install(release, install_progress, notify.get());
    } else {
      char message[160];
      const std::string base = qm_state_dir();
      const std::string prefix = qm_install_prefix();
      status = qm_update_install(&release, version.c_str(), base.c_str(),
                                 prefix.empty() ? nullptr : prefix.c_str(), install_progress,
                                 notify.get(), message, sizeof message);
    }
    post_main(weak, q, [status](Canvas& c) {
      if (status == QM_UPDATE_INSTALLER_STARTED) {
        if (c.host) c.host->stop_loop();
        return;
      }
      c.installing = false;
      c.settings.update = QM_UPDATE_UI_INSTALL_FAILED;
      set_status(c.settings.status, sizeof c.settings.status, qm_tr(install_text(status)));
      c.renderFrame();
    });
  });
}
