// Traffic tab glue: the connection list with reverse names and provider labels, and the
// blocklist save and its hand-off to the provider host.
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
#include "ui/core/state_file.h"

using namespace canvas_glue;

namespace {

// Counts lookups as they start, so an address that yields no name is included. It is atomic
// because the DNS queue increments it while other threads may read it.
std::atomic<uint64_t> g_dns_lookups{0};
constexpr size_t kTrafficRows = 256;
constexpr size_t kMaxHostNames = 4096;

// Turns a numeric address into its reverse name. AI_NUMERICHOST makes getaddrinfo only parse the
// text, for IPv4 and IPv6 alike, without a forward lookup. NI_NAMEREQD makes a missing name an
// error instead of returning the digits again, so an empty result means there is no name.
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

bool by_app(const qm_traffic_row& a, const qm_traffic_row& b) {
  const int c = strcmp(a.app, b.app);
  return c != 0 ? c < 0 : strcmp(a.remote, b.remote) < 0;
}

}  // namespace

uint64_t qm_canvas_dns_lookups() { return g_dns_lookups.load(); }

// Walks the sockets once, folds equal connections into one row, then settles directions and sorts.
// At most max rows are written. A failed walk returns 0 rows and 0 unreadable, whatever had been
// gathered by then.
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
          // A listener bound to loopback cannot be reached from another machine, so it gets no
          // row.
          if (loop_local) return true;
          r.direction = 2;
          set_status(r.remote, sizeof r.remote, "*");
        } else {
          if (s.remote_port == 0 || loop_remote) return true;
          // Outgoing is provisional. The loop after the walk changes it to 1 (incoming) when a
          // listener row matches, and it has to wait until then because a listener may be reported
          // after its connections.
          r.direction = 0;
          // UDP has no established state, so a UDP socket with a remote end counts as connected.
          r.connected = s.tcp ? s.established : true;
          r.remote_port = s.remote_port;
          set_status(r.remote, sizeof r.remote, s.remote);
        }
        qm_interface_of_address(r.local, r.link, sizeof r.link);
        // Sockets with the same app, remote address, remote port and direction share a row. Three
        // connections of one program to the same server on port 443 give one row with count 3,
        // which keeps the pid, local port and link of the first.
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

// Queues at most one reverse lookup per address. The empty entry goes in before the job is posted,
// so later refreshes find it and do not ask again. A lookup without a result leaves it empty, and
// the address is not tried a second time.
void resolve_name(Canvas& c, const std::string& address) {
  CanvasSystem& s = c.sys();
  if (s.hostNames.count(address)) return;
  // Entries are not evicted here, so once the map is past the limit further addresses keep showing
  // without a name.
  if (s.hostNames.size() > kMaxHostNames) return;
  s.hostNames.emplace(address, std::string());
  std::weak_ptr<Canvas> weak = c.weak_from_this();
  auto resolver = s.hooks.resolve;
  s.dnsQueue->post([weak, q = c.queue, address, resolver] {
    ++g_dns_lookups;
    const std::string name = resolver ? resolver(address) : resolve_default(address);
    if (name.empty()) return;
    // Only stores the name. Rows are labelled when they are collected, so it appears with a later
    // trafficRefresh.
    post_main(weak, q, [address, name](Canvas& cv) { cv.sys().hostNames[address] = name; });
  });
}

}  // namespace

// Collects on a detached thread and labels the rows back on the main thread. trafficBusy drops
// calls made while a collection is under way.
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
      // Cleared before the null check, because a failed allocation would otherwise block every
      // later refresh.
      c.sys().trafficBusy = false;
      if (!rows) return;
      CanvasSystem& sy = c.sys();
      for (size_t i = 0; i < n; ++i) {
        qm_traffic_row& r = rows.get()[i];
        if (r.direction == 2) continue;
        // The address gives a first guess at the provider. A provider recognised from the host
        // name further down replaces it.
        if (const char* p = qm_traffic_provider_from_ip(r.remote)) set_status(r.provider, sizeof r.provider, p);
        const auto it = sy.hostNames.find(r.remote);
        // No entry means the address was not asked for yet. An empty entry means the lookup is
        // pending or found nothing, and the row keeps its bare address.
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
            // The link now holds the label instead of the interface name, so comparing it with
            // further path names would be wrong.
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

void Canvas::trafficCommand(int32_t command) {
  if (command == QM_TRAFFIC_CHANGED) {
    CanvasSystem& s = sys();
    // A list that could not be read is not what the user saved. Writing the one in memory would
    // destroy the entries still in the file.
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
    // The queue writes from its own snapshot, so the user can go on editing the list during the
    // save.
    memcpy(copy.get(), blocklist, sizeof(qm_blocklist));
    std::weak_ptr<Canvas> weak = weak_from_this();
    CanvasSystem* sp = &s;
    s.blocklistQueue->post([weak, sp, q = queue, copy, path = blocklistPath()] {
      if (!qm_blocklist_save(copy.get(), path.c_str())) {
        // The reason is fetched on the thread where the save failed, right after it, and travels
        // to the main thread as a string.
        post_main(weak, q, [why = std::string(qm_state_file_why())](Canvas& c) {
          c.reportFileWhy(why);
          set_status(c.traffic->status, sizeof c.traffic->status, "COULD NOT SAVE THE BLOCKLIST");
          c.traffic->status_error = true;
          c.renderFrame();
        });
        return;
      }
      const std::string exe = sp->providerPath();
      if (exe.empty()) return;
      // The file is already saved here, so a busy provider costs only the hand-off, and that is
      // reported.
      if (sp->guard->acquire_for_push() == qm_provider_guard::push::busy) {
        report_push(weak, q, push_outcome::busy, false);
        return;
      }
      const push_outcome o = push_blocklist(sp, exe);
      // The guard is given back whatever the push returned, before its outcome is reported.
      release_provider(sp, weak, q);
      report_push(weak, q, o, false);
    });
  }
  renderFrame();
}
