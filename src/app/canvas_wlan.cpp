// Wi-Fi tab glue: the adapter and network lists from the Wi-Fi service, the Wi-Fi actions on a
// worker thread (each request wiped after use) and the captive-portal probe.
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

#include "app/canvas_system.h"
#include "platform/login_item.h"
#include "platform/proc_sockets.h"
#include "platform/raii.h"
#include "platform/utf8.h"
#include "ui/core/catalog.h"
#include "ui/core/platform_texts.h"

#ifndef QM_VENDOR_HOST
// Must stay a string literal, since the portal address below is built by joining adjacent
// literals. A build can define its own host.
#define QM_VENDOR_HOST "quaymarten.com"
#endif
// The captive-portal test page answers plain HTTP with a body holding "Success".
#define QM_PORTAL_URL "http://captive." QM_VENDOR_HOST "/hotspot-detect.html"

using namespace canvas_glue;

namespace {

// Collects the answer for portal_probe, up to 65536 bytes. Returning less than was offered makes
// libcurl abort the transfer: with 65000 bytes held, a chunk of 1000 would make 66000, so 0 is
// returned and the probe ends as failed.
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
  // Redirects are not followed, which is libcurl's default. A network that answers with a redirect
  // to its login page therefore yields a body without "Success" and counts as a portal.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 8000L);
  // The probe runs on a detached thread, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  // Only a transfer that did not complete gives 0. The HTTP status is not looked at, so the body
  // alone decides between 1 and 2.
  if (curl_easy_perform(h.get()) != CURLE_OK) return 0;
  return body.find("Success") != std::string::npos ? 1 : 2;
}

// The view's network record of a scan result.
qm_wlan_network view_network(const qm_wifi_network& n) {
  qm_wlan_network v{};
  // A hidden network reports an empty name. The flag lets the view tell that from a real one.
  v.ssid_known = !n.ssid.empty();
  copy_text(v.ssid, sizeof v.ssid, n.ssid);
  v.rssi = n.rssi;
  v.channel = n.channel;
  v.band_mhz = n.band_mhz;
  v.security = static_cast<int32_t>(n.security);
  v.wpa3 = n.wpa3;
  return v;
}

// Opens the Wi-Fi service at first use and keeps it. Both callers run on wifiQueue, so the pointer
// needs no lock. A failed open leaves it null, and the next job tries again.
qm_wifi* wifi_of(CanvasSystem* s) {
  if (!s->wifi) {
    auto w = s->hooks.wifi ? s->hooks.wifi() : qm_wifi_open();
    s->wifi = std::shared_ptr<qm_wifi>(std::move(w));
  }
  return s->wifi.get();
}

// Builds the view's adapter records (main thread) from the service's adapters and the kept scans;
// `reached` tells an empty list from a Wi-Fi service that could not be asked.
void build_adapters(Canvas& c, const std::vector<qm_wifi_adapter>& list, bool reached) {
  CanvasSystem& s = c.sys();
  // Zeroed memory, so an adapter without a kept scan reads as not scanned and with no networks. If
  // the allocation fails, the view keeps its previous list.
  auto* records = static_cast<qm_wlan_adapter*>(calloc(QM_WLAN_MAX_ADAPTERS, sizeof(qm_wlan_adapter)));
  if (!records) return;
  size_t n = 0;
  bool all_hidden_somewhere = false;
  for (const auto& a : list) {
    if (n == QM_WLAN_MAX_ADAPTERS) break;
    qm_wlan_adapter& r = records[n++];
    copy_text(r.name, sizeof r.name, a.name);
    // Stands in until an observed path of the same name supplies its own label.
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
    // Sorts a copy, strongest signal first, and leaves the kept scan as it was.
    std::vector<qm_wifi_network> sorted = it->second;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const qm_wifi_network& x, const qm_wifi_network& y) { return x.rssi > y.rssi; });
    std::vector<std::string> taken;
    bool named = false;
    for (const auto& net : sorted) {
      if (r.count == QM_WLAN_MAX_NETWORKS) break;
      // Several access points often share one name. With the strongest first, the first occurrence
      // is the one to keep: a name heard at -45 and -70 gives one row with -45. Hidden networks
      // cannot be told apart by name, so each takes its own row.
      if (!net.ssid.empty()) {
        if (std::find(taken.begin(), taken.end(), net.ssid) != taken.end()) continue;
        taken.push_back(net.ssid);
        named = true;
      }
      qm_wlan_network v = view_network(net);
      // The current network is matched by name, so a hidden one is not marked.
      v.current = r.connected && r.ssid_known && v.ssid_known && net.ssid == a.ssid;
      r.networks[r.count++] = v;
    }
    // Set when an adapter lists networks but none of them has a name. An adapter with an empty
    // list does not count.
    if (r.count > 0 && !named) all_hidden_somewhere = true;
  }
  c.wlan.location_needed = all_hidden_somewhere;
  c.wlan.service_missing = !reached;
  qm_wlan_set_adapters(&c.wlan, records, n);
  free(records);
}

}  // namespace

// Asks the service on wifiQueue and rebuilds the records on the main thread. wlanListing keeps a
// second listing from being queued, and the posted step clears it even when the service could not
// be reached.
void Canvas::wlanRefresh() {
  CanvasSystem& s = sys();
  if (s.wlanListing) return;
  s.wlanListing = true;
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  s.wifiQueue->post([weak, q = queue, sp] {
    std::vector<qm_wifi_adapter> list;
    qm_wifi* w = wifi_of(sp);
    const bool reached = w && w->adapters(&list);
    post_main(weak, q, [list, reached](Canvas& c) {
      c.sys().wlanListing = false;
      build_adapters(c, list, reached);
      c.renderFrame();
    });
  });
}

// Ends a Wi-Fi action on the main thread: the view accepts commands again, shows the outcome, and
// a new adapter listing picks up the changed connection.
void Canvas::wlanDone(const std::string& message, bool error) {
  wlan.busy = false;
  qm_wlan_set_status(&wlan, message.c_str(), error);
  wlanRefresh();
  renderFrame();
}

// Runs on a detached thread instead of wifiQueue, because the probe may take up to 8 seconds and
// would hold back other Wi-Fi jobs.
void Canvas::wlanPortalCheck() {
  CanvasSystem& s = sys();
  const std::string url = s.hooks.portal_url.empty() ? QM_PORTAL_URL : s.hooks.portal_url;
  std::weak_ptr<Canvas> weak = weak_from_this();
  run_detached([weak, q = queue, url] {
    const int32_t portal = portal_probe(url);
    post_main(weak, q, [portal](Canvas& c) {
      c.wlan.portal = portal;
      // Only a login page replaces the status text. After the other results the message of the
      // join stays.
      if (portal == QM_WLAN_PORTAL_LOGIN)
        qm_wlan_set_status(&c.wlan, "CONNECTED: THIS NETWORK NEEDS A WEB LOGIN", false);
      c.renderFrame();
    });
  });
}

void Canvas::wlanKey(const qm_key_event& k) {
  uint16_t c = k.key;
  // Paste has to be tested before the general modifier check, which would hand the key to the
  // host.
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
  // While a field is edited, printable keys are text, the space included. Codes from 0xF700 up and
  // control codes below 0x20 fall through to the key mapping.
  if (wlan.editing && c < 0xF700 && c >= 0x20 && c != QM_KEY_DELETE && k.text[0]) {
    qm_wlan_text(&wlan, k.text, strlen(k.text));
    renderFrame();
    return;
  }
  int32_t key = arrow_index(c);
  // A space that came without text gets here during editing and must not act as a navigation key.
  if (c == QM_KEY_SPACE && wlan.editing) key = -1;
  if (c == QM_KEY_TAB || c == QM_KEY_BACKTAB) key = QM_WLAN_KEY_TAB;
  if (c == QM_KEY_DELETE || c == QM_KEY_BACKSPACE) key = QM_WLAN_KEY_BACKSPACE;
  if (key >= 0) wlanCommand(qm_wlan_key_action(&wlan, key));
  renderFrame();
}

// Takes the request out of the view, answers the two kinds that need no adapter at once, and sends
// the rest to wifiQueue. The job returns through wlanDone, which ends the busy state.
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
    // The last probe's answer belonged to the earlier connection. A successful join starts a new
    // probe.
    wlan.portal = QM_WLAN_PORTAL_UNCHECKED;
  }
  renderFrame();
  // The request with its password crosses to the worker in a heap copy that the worker wipes.
  auto* heap = new (std::nothrow) qm_wlan_request(request);
  // Wiped before the null check, so the password does not stay on the stack when the heap copy
  // failed.
  qm_wlan_wipe_request(&request);
  if (!heap) {
    wlanDone("OUT OF MEMORY", true);
    return;
  }
  std::vector<qm_wifi_network> known;
  // The last scan of this interface is copied here because wlanScans belongs to the main thread.
  // It lets a connect go ahead without scanning again.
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
    // Copied out because the request is deleted before the result is posted.
    const std::string iface = heap->interface;
    // Names and passwords that are not UTF-8 never reach the Wi-Fi service.
    const bool bad_text = heap->type == QM_WLAN_CMD_CONNECT &&
                          (!qm_utf8_valid(heap->user, strlen(heap->user)) ||
                           !qm_utf8_valid(heap->password, strlen(heap->password)));
    qm_wifi* w = bad_text ? nullptr : wifi_of(sp);
    std::vector<qm_wifi_adapter> list;
    // The adapter may have been unplugged since the list was drawn, so it is looked up again
    // before any action.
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
      // Picks the access point with the best signal among those with the wanted name. The result
      // points into the given vector, which must outlive its use.
      auto strongest = [&ssid](const std::vector<qm_wifi_network>& v) -> const qm_wifi_network* {
        const qm_wifi_network* best = nullptr;
        for (const auto& n : v)
          if (n.ssid == ssid && (!best || n.rssi > best->rssi)) best = &n;
        return best;
      };
      const qm_wifi_network* target = strongest(known);
      // Declared outside the scan's condition because target may point into it until the join.
      std::vector<qm_wifi_network> fresh;
      // Scans for this one name only when the kept results do not hold it, for example when no
      // scan was made yet.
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
      // Overwrites the local copy whether or not the join succeeded. Destroying a std::string does
      // not erase its characters, and OPENSSL_cleanse is not optimised away as a plain memset
      // could be.
      OPENSSL_cleanse(password.data(), password.size());
    }
    qm_wlan_wipe_request(heap);
    delete heap;
    post_main(weak, q, [r = std::move(r), iface](Canvas& c) mutable {
      std::string message = r.message;
      if (r.has_scan) {
        char text[120];
        // Counts every scan entry, before names are merged for display, so it can exceed the rows
        // shown. It is read before the next statement moves the scan away.
        snprintf(text, sizeof text, qm_tr("FOUND %lu NETWORKS"),
                 static_cast<unsigned long>(r.scan.size()));
        // Stored before wlanDone, whose refresh builds the network list from the kept scans.
        c.sys().wlanScans[iface] = std::move(r.scan);
        message = text;
      }
      c.wlanDone(message, r.error);
      // Comes after wlanDone, so a login notice replaces the plain connected message and not the
      // other way round.
      if (r.joined) c.wlanPortalCheck();
    });
  });
}
