// Request set-up, the lone-request loop, the stop test, failure recording, transport counters
// and teardown of one request slot.
#include "download/range_request.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "download/multi_wait.h"
#include "download/run.h"
#include "platform/bound_if.h"
#include "platform/raii.h"

namespace qm::dl {
namespace {

// In an automatic run, a yes from path_allowed is reused for 50 ms, which spares the caller a
// question at each progress call.
constexpr uint64_t permission_reuse_ns = 50'000'000;

// libcurl calls this on a new socket before connecting it. Each failure here ends the connection
// attempt, so traffic for a named interface does not leave by another one. The name "*" leaves the
// choice of route to the system.
int socket_options(void* request, curl_socket_t fd, curlsocktype) {
  auto* r = static_cast<qm_range_request*>(request);
  const char* name = r->options->paths[r->path].interface;
  if (strcmp(name, "*") == 0) return CURL_SOCKOPT_OK;
  unsigned index = if_nametoindex(name);
  if (index == 0) return CURL_SOCKOPT_ERROR;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return CURL_SOCKOPT_ERROR;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return CURL_SOCKOPT_ERROR;
  return platform::bind_socket_to_interface(fd, ss.ss_family, index, name) == 0
             ? CURL_SOCKOPT_OK
             : CURL_SOCKOPT_ERROR;
}

// A nonzero answer makes libcurl abort the transfer. stopped() has by then put the reason in the
// request's error field, which run() reads before the curl code.
int progress(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stopped(static_cast<qm_range_request*>(request));
}

// Runs before every request is sent, redirect hops included: a hop must pass the same URL rule
// as the first URL (plain http only to 127.0.0.1 or [::1]), then the caller's own check runs.
int prereq(void* request, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* r = static_cast<qm_range_request*>(request);
  if (r->options->max_redirects) {
    char* url = nullptr;
    if (curl_easy_getinfo(r->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url ||
        !url_allowed(url, r->options->allow_loopback_http)) {
      r->error = QM_DL_PROTOCOL;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  // The caller's check has the last word, after the URL rule, and its answer goes to libcurl
  // unchanged.
  if (r->options->prereq)
    return r->options->prereq(nullptr, primary_ip, local_ip, primary_port, local_port);
  return CURL_PREREQFUNC_OK;
}

// The caller's address check (the pre-request callback's signature) asked before a socket is
// made, for every connection of the transfer, redirect hops included: a refused address is
// never connected to. The pre-request call alone would run only after the TCP connection and
// the TLS handshake, so a link could still probe hosts and ports it is not allowed to reach.
curl_socket_t open_socket(void* request, curlsocktype purpose, curl_sockaddr* a) {
  auto* r = static_cast<qm_range_request*>(request);
  if (purpose != CURLSOCKTYPE_IPCXN || !a) return CURL_SOCKET_BAD;
  char ip[INET6_ADDRSTRLEN] = "";
  // No socket exists yet, so the caller's check gets an empty local address and local port 0.
  char local[1] = "";
  // The port stays -1 unless the address was read in full, so another address family or a short
  // address is refused without asking the caller.
  int port = -1;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    if (inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip)) port = ntohs(in->sin_port);
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip)) port = ntohs(in6->sin6_port);
  }
  if (port < 0 || r->options->prereq(nullptr, ip, local, port, 0) != CURL_PREREQFUNC_OK) {
    r->address_refused = 1;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Options are applied in order through `set`, which does nothing more after the first failure, so
// one test at the end covers them. Redirects start switched off and are switched on further down
// only when the caller allows some.
uint32_t set_options(qm_range_request* r, const char* range) {
  const qm_download_options* o = r->options;
  CURL* e = r->easy;
  qm_download_run* run = r->download_run;
  // The caller's timeout, capped at 60 s, limits both connecting and stalling: 300 becomes 60, 20
  // stays 20. The total time limit is set to 0, so a long download that keeps moving is not cut
  // off.
  long limit_s = o->timeout_s < 60 ? long(o->timeout_s) : 60;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (ok && curl_easy_setopt(e, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, o->url);
  set(CURLOPT_HTTPHEADER, r->header_list);
  set(CURLOPT_USERAGENT, "Quaymarten/0.1.0");  // a fixed text of the protocol, not our version
  set(CURLOPT_PROXY, "");  // no proxy, not even one from the environment
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The HTTP/2 setting negotiates during the TLS handshake and can still end in HTTP/1.1, so the
  // version really used is read back in transport_observe.
  if (run && run->http2) {
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  } else {
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  }
  if (o->ca_file) set(CURLOPT_CAINFO, o->ca_file);
  if (o->prereq || o->max_redirects) {
    set(CURLOPT_PREREQFUNCTION, prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(r));
  }
  // open_socket calls the caller's check without a null test, so it is installed only when there
  // is one.
  if (o->prereq) {
    set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(r));
  }
  if (o->max_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, long(o->max_redirects));
    // When loopback http is allowed, plain http has to be in the redirect list as a whole; prereq
    // then narrows it to the loopback hosts for each hop.
    if (ok && qm_curl_redir_protocols(e, o->allow_loopback_http ? "http,https" : "https") !=
                  CURLE_OK)
      ok = false;
  }
  set(CURLOPT_ACCEPT_ENCODING, "identity");
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // A cancel during the name lookup ends the request at once instead of at the lookup's end.
  qm::curl_quick_exit(e);
  set(CURLOPT_TIMEOUT, 0L);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, limit_s);
  set(CURLOPT_CONNECTTIMEOUT, limit_s);
  set(CURLOPT_IPRESOLVE, o->ip_family == 4   ? long(CURL_IPRESOLVE_V4)
                         : o->ip_family == 6 ? long(CURL_IPRESOLVE_V6)
                                             : long(CURL_IPRESOLVE_WHATEVER));
  if (r->interface_option[0]) set(CURLOPT_INTERFACE, r->interface_option);
  set(CURLOPT_SOCKOPTFUNCTION, socket_options);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(r));
  set(CURLOPT_HEADERFUNCTION, headers);
  set(CURLOPT_HEADERDATA, static_cast<void*>(r));
  set(CURLOPT_WRITEFUNCTION, body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(r));
  set(CURLOPT_XFERINFOFUNCTION, progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(r));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_PRIVATE, static_cast<void*>(r));
  if (range) set(CURLOPT_RANGE, range);
  if (r->streaming) set(CURLOPT_BUFFERSIZE, 262144L);
  return ok ? QM_DL_OK : QM_DL_NETWORK;
}

// The easy handle leaves its multi handle before it is cleaned up, as libcurl requires, and the
// header list is freed after the handle that points to it. Both pointers are cleared, so a second
// call finds nothing to free.
void release_easy(qm_range_request* r, bool remove) {
  if (r->easy) {
    if (remove && r->multi) curl_multi_remove_handle(r->multi, r->easy);
    curl_easy_cleanup(r->easy);
    r->easy = nullptr;
  }
  if (r->header_list) {
    curl_slist_free_all(r->header_list);
    r->header_list = nullptr;
  }
}

// The text belongs to the easy handle and goes away with it, hence the copy. An address longer
// than 63 characters, or none, leaves `out` as it was.
void copy_address(CURL* e, CURLINFO what, char* out) {
  char* text = nullptr;
  if (curl_easy_getinfo(e, what, &text) == CURLE_OK && text && strlen(text) <= 63)
    memcpy(out, text, strlen(text) + 1);
}

void take_addresses(qm_range_request* r) {
  if (!r->easy || !r->result || r->path >= 4) return;
  copy_address(r->easy, CURLINFO_LOCAL_IP, r->result->local_address[r->path]);
  copy_address(r->easy, CURLINFO_PRIMARY_IP, r->result->remote_address[r->path]);
}

}  // namespace

// The descriptor and the curl code become -1 after the zeroing, because 0 is a valid descriptor
// and also libcurl's success code.
void reset_keep_connection(qm_range_request* r) {
  CURLM* multi = r->multi;
  qm_multi_waiter* waiter = r->waiter;
  uint32_t shared = r->shared_waiter;
  memset(r, 0, sizeof *r);
  r->multi = multi;
  r->waiter = waiter;
  r->shared_waiter = shared;
  r->fd = -1;
  r->curl_code = -1;
}

// Cancel is asked on each call and is not cached. The path permission is asked only when the run
// has a check for it, and a refusal is reported as a cancel.
int stopped(qm_range_request* r) {
  const qm_download_options* o = r->options;
  if (o && o->cancel && o->cancel(o->cancel_arg)) {
    r->error = QM_DL_CANCELLED;
    return 1;
  }
  qm_download_run* run = r->download_run;
  if (!run || !run->options->path_allowed) return 0;
  bool automatic = run->auto_options != nullptr;
  uint64_t now = automatic ? monotonic_ns() : 0;
  // A stamp of 0 means no stored yes. The test that `now` is not before the stamp keeps the
  // unsigned subtraction from wrapping. A yes stamped at 100 ms is reused until just before 150
  // ms.
  if (automatic && r->path < 4 && run->permission_ns[r->path] != 0 &&
      now >= run->permission_ns[r->path] && now - run->permission_ns[r->path] < permission_reuse_ns)
    return 0;
  uint64_t generation = r->path < 4 ? run->options->base.paths[r->path].generation : 0;
  int answer = run->options->path_allowed(run->options->path_allowed_arg, r->path, generation);
  // The stamp is the time before the question was asked, so a slow answer does not lengthen its
  // own reuse. A refusal clears the stamp and the next call asks again.
  if (automatic && r->path < 4) run->permission_ns[r->path] = answer == 1 ? now : 0;
  if (answer != 1) {
    r->error = QM_DL_CANCELLED;
    return 1;
  }
  return 0;
}

// The stop test comes first, so a cancelled request or a refused path creates no handle. An early
// return leaves what was already built in the slot, where destroy() releases it.
uint32_t initialize(qm_range_request* r, const char* range, const char* validator) {
  r->curl_code = -1;
  if (stopped(r)) return QM_DL_CANCELLED;
  if (!curl_global_once()) return QM_DL_NETWORK;
  const char* name = r->options->paths[r->path].interface;
  r->interface_option[0] = '\0';
  if (strcmp(name, "*") != 0) {
    // With at most 15 characters, "if!", the name and the ending NUL take 19 bytes and fit the
    // 20-byte field uncut.
    if (strlen(name) > 15 || if_nametoindex(name) == 0) return QM_DL_NETWORK;
    snprintf(r->interface_option, sizeof r->interface_option, "if!%s", name);
  }
  r->easy = curl_easy_init();
  // A waiter kept from an earlier request is used again, and with it the open connections of its
  // multi handle.
  if (!r->waiter) r->waiter = qm_multi_wait_create();
  r->multi = qm_multi_wait_handle(r->waiter);
  if (!r->easy || !r->multi) return QM_DL_NETWORK;
  if (validator) {
    char line[280];
    int n = snprintf(line, sizeof line, "If-Range: %s", validator);
    // A cut validator would name a different version of the object, so one that does not fit is
    // refused. The prefix takes 10 characters, which leaves room for 269.
    if (n < 0 || size_t(n) >= sizeof line) return QM_DL_PROTOCOL;
    r->header_list = curl_slist_append(nullptr, line);
    if (!r->header_list) return QM_DL_IO;
  }
  if (uint32_t s = set_options(r, range)) return s;
  if (curl_multi_add_handle(r->multi, r->easy) != CURLM_OK) return QM_DL_NETWORK;
  if (r->result) r->result->requests++;
  return 0;
}

// libcurl hands out each message once, so one read here for another slot must be delivered to that
// slot or it is lost. That slot's own later call then finds `finished` already set.
int take_finished(qm_range_request* r) {
  int unmatched = 0;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(r->multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    qm_range_request* owner = nullptr;
    // The slot stored in the handle must also point back to this handle, so a slot that has moved
    // on to another request is not marked finished.
    if (curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&owner)) !=
            CURLE_OK ||
        !owner || owner->easy != m->easy_handle) {
      unmatched = 1;
      continue;
    }
    owner->curl_code = int32_t(m->data.result);
    owner->finished = 1;
  }
  // The request's own end counts for more than an unmatched message seen in the same pass.
  if (r->finished) return 1;
  return unmatched ? -1 : 0;
}

// Each pass tests for a stop before servicing the transfer and again before waiting, so a cancel
// that arrives during the work does not have to sit through a wait.
uint32_t run(qm_range_request* r, void (*between)(void*), void* arg) {
  for (;;) {
    if (between) between(arg);
    if (stopped(r)) return r->error = QM_DL_CANCELLED;
    if (!qm_multi_wait_service(r->waiter)) return QM_DL_NETWORK;
    int done = take_finished(r);
    if (done < 0) return QM_DL_PROTOCOL;
    if (done) {
      // A callback that stops the transfer also makes libcurl report a failure. The specific
      // reason is therefore tested first, or it would come out as a plain network error.
      if (r->error) return r->error;
      if (r->bad) return QM_DL_PROTOCOL;
      return r->curl_code != 0 ? QM_DL_NETWORK : QM_DL_OK;
    }
    if (stopped(r)) return r->error = QM_DL_CANCELLED;
    qm_multi_waiter* w = r->waiter;
    if (!qm_multi_wait(&w, 1, 20)) return QM_DL_NETWORK;
  }
}

void reject(qm_range_request* r, int curl_code, uint32_t reason) {
  qm_download_run* run = r->download_run;
  if (!run || !run->failure || run->failure->reason != 0) return;
  qm_download_failure* f = run->failure;
  f->reason = r->address_refused ? uint32_t(QM_FAIL_OWN_STATUS) : reason;
  f->http_status = r->status;
  f->origin_rate_limited = r->status == 429 ? 1 : 0;
  f->curl_code = curl_code;
  f->lane = r->path;
  f->first_cell = r->first_cell;
  f->cells = r->cells;
  f->start = r->start;
  f->length = r->length;
  f->received = r->received;
}

// Both resume_finish and destroy come through here, and `observed` keeps a request from being
// counted twice. It reads from the easy handle, so it has to run before release_easy.
void transport_observe(qm_range_request* r) {
  qm_download_run* run = r->download_run;
  if (r->observed || !r->easy || !run || !run->transport || r->path >= 4) return;
  r->observed = 1;
  qm_transport_observation& t = run->transport[r->path];
  t.observed_requests++;
  // The first request sets `known`, and a reading that fails clears it. Later requests do not set
  // it again, so one gap marks the path's counters as incomplete.
  if (t.observed_requests == 1) t.known = 1;
  long version = 0;
  if (curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0) {
    t.known = 0;
  } else if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) {
    t.http1_requests++;
  } else if (version == CURL_HTTP_VERSION_2_0) {
    t.http2_requests++;
  } else {
    t.other_requests++;
  }
  // 0 means the request reused an open connection; redirects can make it more than 1.
  long connects = 0;
  if (curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects < 0)
    t.known = 0;
  else
    t.new_connections += uint64_t(connects);
}

void resume_finish(qm_range_request* r) {
  transport_observe(r);
  take_addresses(r);
  release_easy(r, true);
}

// The easy handle leaves the multi handle before the waiter that owns it is destroyed. A shared
// waiter is merely forgotten here, since other slots may still use it.
void destroy(qm_range_request* r) {
  transport_observe(r);
  take_addresses(r);
  release_easy(r, r->multi != nullptr);
  if (!r->shared_waiter) qm_multi_wait_destroy(r->waiter);
  r->waiter = nullptr;
  r->multi = nullptr;
}

CURLcode qm_curl_redir_protocols(CURL* easy, const char* protocols) {
  if (!protocols || (strcmp(protocols, "https") != 0 && strcmp(protocols, "http,https") != 0)) {
    // Any other list follows no redirect at all, even where a caller ignores the error.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  return curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
}

}  // namespace qm::dl
