/*
 * Bridges libcurl's socket-action interface to poll. libcurl reports the sockets and the timer it
 * wants through wait_socket and wait_timer, which record them in the wait object; qm_multi_wait
 * builds a poll set from those records and hands the results back through wait_action. Such an
 * action can re-enter the callbacks or even destroy an object, so events are matched against the
 * registry and the slot's stamp before use. Once set, an object's failed flag stays set and
 * further waits refuse it. The registry and socket count are thread-local, so an object must be
 * used and destroyed on the thread that created it.
 */
#include "download/multi_wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/raii.h"

struct qm_multi_waiter {
  struct slot {
    int fd;
    uint16_t events;
    // Value of registrations when libcurl last set this slot; a poll result that carries another
    // value is dropped.
    uint64_t update;
    uint32_t used;
  };
  CURLM* multi;
  slot sockets[128];
  // Drawn from next_pool and not reused on this thread, so a new object that calloc places at a
  // freed address is still told apart from the old one.
  uint64_t serial;
  uint64_t registrations;
  uint64_t deadline_ns;
  uint32_t timer_armed;
  uint32_t failed;
};

namespace {

constexpr int max_live = 16;
constexpr uint64_t max_sockets = 128;

thread_local qm_multi_waiter* live[max_live];
thread_local uint64_t next_pool;
// Used slots summed over the thread's objects, which keeps the total within the one poll array of
// max_sockets entries.
thread_local uint64_t socket_count;
thread_local qm::dl::multi_wait_poll_fn poll_call = ::poll;
thread_local qm::dl::multi_wait_action_fn action_call = curl_multi_socket_action;

// Real monotonic time in ns; false on failure. Waiting is real time by nature, so this layer
// does not use the engine's replaceable clock.
bool clock_ns(uint64_t* out) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return false;
  uint64_t v = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  if (v == ~uint64_t{0}) return false;
  *out = v;
  return true;
}

// Compares pointers before reading through one, so w may already be freed: the serial is read only
// from an entry that is still registered.
bool is_live(const qm_multi_waiter* w, uint64_t serial) {
  for (auto* l : live)
    if (l == w && l->serial == serial) return true;
  return false;
}

int wait_socket(CURL*, curl_socket_t s, int action, void* userp, void*) {
  auto* w = static_cast<qm_multi_waiter*>(userp);
  qm_multi_waiter::slot* slot = nullptr;
  for (auto& sl : w->sockets)
    if (sl.used && sl.fd == s) {
      slot = &sl;
      break;
    }
  if (slot && action == CURL_POLL_REMOVE) {
    slot->used = 0;
    socket_count--;
    return 0;
  }
  // Removing a socket that was not recorded succeeds, since there is nothing to undo.
  if (!slot && action == CURL_POLL_REMOVE) return 0;
  if (s == CURL_SOCKET_BAD || action < 0 || action > CURL_POLL_REMOVE) {
    w->failed = 1;
    return -1;
  }
  if (!slot) {
    if (socket_count >= max_sockets) {
      w->failed = 1;
      return -1;
    }
    for (auto& sl : w->sockets)
      if (!sl.used) {
        slot = &sl;
        break;
      }
    if (!slot) {
      w->failed = 1;
      return -1;
    }
    slot->used = 1;
    slot->fd = s;
    socket_count++;
  }
  // Stamps must not repeat within an object, so it fails here rather than let the counter wrap.
  if (w->registrations == ~uint64_t{0}) {
    w->failed = 1;
    return -1;
  }
  // A new stamp is given even if descriptor and events stay the same. If fd 7 was polled under
  // stamp 3, then removed and added again as 4, its pending result no longer matches.
  slot->update = ++w->registrations;
  slot->events = uint16_t(((action & CURL_POLL_IN) ? POLLIN : 0) |
                          ((action & CURL_POLL_OUT) ? POLLOUT : 0));
  return 0;
}

int wait_timer(CURLM*, long timeout_ms, void* userp) {
  auto* w = static_cast<qm_multi_waiter*>(userp);
  // -1 is libcurl's request to delete the timer; 0 is valid and makes the deadline the present
  // moment.
  if (timeout_ms == -1) {
    w->timer_armed = 0;
    return 0;
  }
  uint64_t now;
  // The division tests the range beforehand, so neither the conversion to nanoseconds nor the
  // addition to now can wrap.
  if (timeout_ms < 0 || !clock_ns(&now) ||
      uint64_t(timeout_ms) > (~uint64_t{0} - now) / 1000000u) {
    w->failed = 1;
    return -1;
  }
  w->deadline_ns = now + uint64_t(timeout_ms) * 1000000u;
  w->timer_armed = 1;
  return 0;
}

// Hands one event to libcurl. A callback inside may destroy the object; it is then recognised
// by its absence from the registry (or a new serial) and never touched again.
int wait_action(qm_multi_waiter* w, curl_socket_t s, int bits) {
  if (w->failed) return 0;
  uint64_t serial = w->serial;
  int running = 0;
  if (action_call(w->multi, s, bits, &running) != CURLM_OK) return 0;
  // The action may have freed w, so failed is read only while the object is live; being destroyed
  // inside the action counts as success.
  if (is_live(w, serial)) return w->failed ? 0 : 1;
  return 1;
}

}  // namespace

qm_multi_waiter* qm_multi_wait_create(void) {
  if (!qm::curl_global_once()) return nullptr;
  int free_slot = -1;
  for (int i = 0; i < max_live; i++)
    if (!live[i]) {
      free_slot = i;
      break;
    }
  if (free_slot < 0 || next_pool == ~uint64_t{0}) return nullptr;
  auto* w = static_cast<qm_multi_waiter*>(calloc(1, sizeof(qm_multi_waiter)));
  if (!w) return nullptr;
  w->multi = curl_multi_init();
  if (!w->multi) {
    free(w);
    return nullptr;
  }
  w->serial = ++next_pool;
  live[free_slot] = w;
  if (curl_multi_setopt(w->multi, CURLMOPT_SOCKETFUNCTION, wait_socket) != CURLM_OK ||
      curl_multi_setopt(w->multi, CURLMOPT_SOCKETDATA, w) != CURLM_OK ||
      curl_multi_setopt(w->multi, CURLMOPT_TIMERFUNCTION, wait_timer) != CURLM_OK ||
      curl_multi_setopt(w->multi, CURLMOPT_TIMERDATA, w) != CURLM_OK) {
    // The object is already registered, so a plain free would leave a dangling pointer in live.
    qm_multi_wait_destroy(w);
    return nullptr;
  }
  return w;
}

void qm_multi_wait_destroy(qm_multi_waiter* w) {
  if (!w) return;
  if (w->multi) curl_multi_cleanup(w->multi);  // may still call wait_socket to remove sockets
  w->multi = nullptr;
  // Slots that libcurl did not remove during cleanup still count against the thread's limit and
  // are given back here.
  for (auto& sl : w->sockets)
    if (sl.used) {
      sl.used = 0;
      socket_count--;
    }
  for (auto*& l : live)
    if (l == w) l = nullptr;
  free(w);
}

CURLM* qm_multi_wait_handle(qm_multi_waiter* w) { return w ? w->multi : nullptr; }

int qm_multi_wait_service(qm_multi_waiter* w) {
  if (!w || w->failed) return 0;
  uint64_t now;
  if (!clock_ns(&now)) return 0;
  if (!w->timer_armed || now < w->deadline_ns) return 1;
  // Cleared before the action because libcurl may arm a new timer from inside it; clearing
  // afterwards would lose that timer and could touch a freed object.
  w->timer_armed = 0;
  return wait_action(w, CURL_SOCKET_TIMEOUT, 0);
}

int qm_multi_wait(qm_multi_waiter* const* waiters, uint64_t count, uint64_t timeout_ms) {
  if (!waiters || count > max_live || timeout_ms == 0) return 0;
  uint64_t now;
  if (!clock_ns(&now)) return 0;
  uint64_t wait_ms = timeout_ms < 20 ? timeout_ms : 20;
  if (now > ~uint64_t{0} - wait_ms * 1000000u) return 0;
  uint64_t deadline = now + wait_ms * 1000000u;

  struct entry {
    qm_multi_waiter* w;
    uint64_t serial;
    uint64_t update;
    int fd;
  };
  pollfd fds[max_sockets];
  entry ents[max_sockets];
  uint64_t serials[max_live];
  uint64_t n = 0;
  for (uint64_t i = 0; i < count; i++) {
    qm_multi_waiter* w = waiters[i];
    if (!w || w->failed) return 0;
    // A repeated object would put its sockets into the poll set twice.
    for (uint64_t j = 0; j < i; j++)
      if (waiters[j] == w) return 0;
    serials[i] = w->serial;
    // The earliest armed timer shortens the wait; one that is already due makes the poll return at
    // once.
    if (w->timer_armed && w->deadline_ns < deadline) deadline = w->deadline_ns;
    for (auto& sl : w->sockets) {
      if (!sl.used || !sl.events) continue;
      if (n == max_sockets) return 0;
      fds[n] = {sl.fd, short(sl.events), 0};
      ents[n] = {w, w->serial, sl.update, sl.fd};
      n++;
    }
  }

  for (;;) {
    if (!clock_ns(&now)) return 0;
    // Rounded up, so 7.2 ms left polls for 8; rounding down would wake before the deadline and
    // find the timer not yet due. Recomputing after EINTR keeps signals from lengthening the wait.
    uint64_t left = deadline > now ? (deadline - now + 999999u) / 1000000u : 0;
    if (left > uint64_t(INT_MAX)) return 0;
    int rc = poll_call(fds, nfds_t(n), int(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return 0;
    break;
  }
  // The whole set is checked first, so an invalid descriptor fails the call before any event is
  // dispatched.
  for (uint64_t k = 0; k < n; k++)
    if (fds[k].revents & POLLNVAL) return 0;

  for (uint64_t k = 0; k < n; k++) {
    short re = fds[k].revents;
    if (!re) continue;
    entry& e = ents[k];
    if (!is_live(e.w, e.serial)) continue;
    bool current = false;
    for (auto& sl : e.w->sockets)
      if (sl.used && sl.fd == e.fd && sl.update == e.update) {
        current = true;
        break;
      }
    if (!current) continue;  // the slot changed since the poll set was built: stale event
    int bits = ((re & POLLIN) ? CURL_CSELECT_IN : 0) | ((re & POLLOUT) ? CURL_CSELECT_OUT : 0) |
               ((re & (POLLERR | POLLHUP)) ? CURL_CSELECT_ERR : 0);
    if (!wait_action(e.w, e.fd, bits)) return 0;
  }

  for (uint64_t i = 0; i < count; i++) {
    qm_multi_waiter* w = waiters[i];
    // An earlier action may have destroyed this object; the serial saved before the poll shows
    // that without reading w.
    if (!is_live(w, serials[i])) continue;
    if (w->failed) return 0;
    // Read afresh for each object, since the actions before it take time and may have set new
    // deadlines.
    if (!clock_ns(&now)) return 0;
    if (w->timer_armed && now >= w->deadline_ns) {
      w->timer_armed = 0;
      if (!wait_action(w, CURL_SOCKET_TIMEOUT, 0)) return 0;
    }
  }
  return 1;
}

namespace qm::dl {
uint64_t multi_wait_socket_count() { return socket_count; }
bool multi_wait_failed(const qm_multi_waiter* w) { return w && w->failed; }
void multi_wait_set_calls(multi_wait_poll_fn poll, multi_wait_action_fn action) {
  poll_call = poll ? poll : ::poll;
  action_call = action ? action : curl_multi_socket_action;
}
int multi_wait_socket_event(qm_multi_waiter* w, curl_socket_t s, int action) {
  return wait_socket(nullptr, s, action, w, nullptr);
}
int multi_wait_timer_event(qm_multi_waiter* w, long timeout_ms) {
  return wait_timer(w ? w->multi : nullptr, timeout_ms, w);
}
}  // namespace qm::dl
