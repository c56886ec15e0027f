// The diagnose worker's run: link selection, ping series, speed tests and the report's log.

#include "app/diag.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/bound_if.h"
#include "platform/raii.h"

// Runs a network diagnosis on its own thread: ICMP echo series and HTTP speed tests, bound to the
// chosen links. qm_diag_start copies links and targets into a heap-allocated worker, and diag_main
// then picks the links, runs the tests and sets a final status for each picked link. Results go
// into one report through publish, which holds the mutex; qm_diag_take copies that report out and
// re-arms the notification. After the start only the worker thread changes the report, so that
// thread reads it without locking. qm_diag_cancel only sets a flag, and qm_diag_destroy refuses
// until the run has finished, then joins and frees.
struct qm_diag_worker {
  std::thread thread;
  std::mutex mu;  // guards report, finished and notify_pending
  std::atomic<uint8_t> cancel{0};
  bool finished = false;
  // Set by publish and cleared by qm_diag_take, so several publications between two takes cause
  // one callback.
  bool notify_pending = false;
  bool joined = false;
  int32_t mode = 0;
  uint64_t index = 0;
  qm_diag_report report{};
  qm_worker_notify_fn notify = nullptr;
  void* notify_context = nullptr;
  // The targets as they stood at the start, so that a later override does not reach this run.
  in_addr ping_target{};
  char ping_text[INET_ADDRSTRLEN]{};
  std::string speed_base;
  std::string ca_file;
};

namespace {

constexpr uint16_t kEchoId = 0x514D;  // "QM"; the kernel replaces it on datagram ICMP sockets
constexpr uint32_t kPings = 20;
constexpr uint64_t kDownloadBytes = 25'000'000;
// sink accepts a chunk only while the total stays below this, so at most 25,001,024 bytes are
// taken, 1,024 more than were asked for.
constexpr uint64_t kDownloadRefuse = 25'001'025;
constexpr uint64_t kUploadBytes = 10'000'000;
// Counted from the common start in speed_test, so name lookup and connecting use up part of the
// window, although the rate leaves them out.
constexpr double kWindowS = 10.0;
constexpr double kReportEveryS = 0.5;

// Test overrides of the build settings, read once at each start.
std::mutex g_targets_mu;
std::string g_ping = QM_DIAG_PING_TARGET;
std::string g_speed = QM_DIAG_SPEED_HOST;
std::string g_ca;

double mono_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool cancelled(const qm_diag_worker* w) { return w->cancel.load(std::memory_order_acquire) != 0; }

// Runs `change` on the report under the mutex, then counts the publication and notifies
// (outside the mutex) unless a notification is still outstanding.
template <typename F>
void publish(qm_diag_worker* w, F&& change) {
  bool call;
  {
    std::lock_guard lock(w->mu);
    change(w->report);
    w->report.sequence += 1;
    call = !w->notify_pending;
    w->notify_pending = true;
  }
  if (call && w->notify) w->notify(w->notify_context);
}

// Each line is a publication of its own. Text beyond QM_DIAG_LOG_BYTES is cut here, and again in
// qm_diag_log_append to make room for the time.
[[gnu::format(printf, 2, 3)]] void logf_(qm_diag_worker* w, const char* format, ...) {
  char text[QM_DIAG_LOG_BYTES];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  publish(w, [&](qm_diag_report& r) { qm_diag_log_append(&r, text); });
}

void set_status(qm_diag_worker* w, size_t i, int32_t status) {
  publish(w, [&](qm_diag_report& r) { r.links[i].status = status; });
}

// Ones' complement sum of big-endian 16-bit words; an odd last byte counts as a high byte. For
// sequence 1 the words 0800, 0000, 514D and 0001 add up to 594E, and the inverted result is A6B1.
// The checksum field must be zero while summing.
uint16_t inet_checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void sleep_until(double when) {
  double left = when - mono_s();
  if (left <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(left);
  // The fraction left after the whole seconds: 1.25 s becomes 1 s and 250,000,000 ns. tv_nsec has
  // to stay below one second or nanosleep rejects it.
  ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// Sends up to kPings requests one at a time and publishes the figures once at the end. The early
// returns leave ping_done false, so the link cannot count as done through its ping.
void ping_test(qm_diag_worker* w, size_t li) {
  // Points into the report. It stays valid because nothing changes a link's name after
  // qm_diag_start.
  const char* name = w->report.links[li].name;
  qm::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd) {
    logf_(w, "%s: ping socket failed (%s)", name, strerror(errno));
    return;
  }
  unsigned index = if_nametoindex(name);
  if (index == 0) {
    logf_(w, "%s: link is gone", name);
    return;
  }
  if (qm::platform::bind_socket_to_interface(fd.get(), AF_INET, index, name) != 0) {
    logf_(w, "%s: cannot bind ping to the link", name);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = w->ping_target;
  double rtt[kPings];
  uint32_t sent = 0, received = 0;
  for (uint16_t seq = 1; seq <= kPings && !cancelled(w); ++seq) {
    // An ICMP echo request without payload: type 8, code 0, a zero checksum filled in below, then
    // identifier and sequence, both high byte first.
    uint8_t packet[8] = {8, 0, 0, 0, kEchoId >> 8, kEchoId & 0xFF, static_cast<uint8_t>(seq >> 8),
                         static_cast<uint8_t>(seq & 0xFF)};
    uint16_t sum = inet_checksum(packet, sizeof packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum & 0xFF);
    // Taken before sendto, so the round trip includes the send call. The one-second limit and the
    // 0.2 s spacing count from here too.
    double sent_at = mono_s();
    if (sendto(fd.get(), packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
      logf_(w, "%s: ping send failed (%s)", name, strerror(errno));
      break;
    }
    ++sent;
    // At most one second per request, so that a cancel is seen soon.
    for (;;) {
      // Worked out again on each pass, so unrelated or late packets cannot stretch the wait beyond
      // one second.
      double left = sent_at + 1.0 - mono_s();
      if (left <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      // Rounds down to whole milliseconds. With less than 1 ms left, poll only checks once and the
      // request counts as lost if nothing is there.
      int n = poll(&p, 1, static_cast<int>(left * 1000.0));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // MSG_DONTWAIT keeps this from blocking if poll reported a datagram that can no longer be
      // read. The -1 then fails the length test below and the wait goes on.
      ssize_t got = recvfrom(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 8 || from_len < sizeof from || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
      // The sequence has to match the current request: a reply to request 3 that arrives while
      // waiting for 4 is dropped, and 3 stays lost.
      if (qm_diag_echo_reply_matches(buffer, static_cast<size_t>(got), seq)) {
        // At most one reply is stored per request, so received never exceeds sent and rtt cannot
        // overflow.
        rtt[received++] = (mono_s() - sent_at) * 1000.0;
        break;
      }
    }
    // Spaces requests 200 ms apart when replies are quick. After a lost one a full second has
    // already gone by and this returns at once, so twenty losses take about 20 s instead of 4.
    sleep_until(sent_at + 0.2);
  }
  fd.reset();
  publish(w, [&](qm_diag_report& r) {
    qm_diag_link& l = r.links[li];
    l.ping_sent = sent;
    l.ping_received = received;
    if (received > 0) {
      double lo = rtt[0], hi = rtt[0], sum = 0, jitter = 0;
      for (uint32_t i = 0; i < received; ++i) {
        lo = rtt[i] < lo ? rtt[i] : lo;
        hi = rtt[i] > hi ? rtt[i] : hi;
        sum += rtt[i];
        // Jitter is the mean absolute change between neighbouring replies: 10, 14 and 11 ms give
        // (4 + 3) / 2 = 3.5 ms. Lost requests are left out, so neighbours need not have
        // consecutive sequence numbers.
        if (i > 0) jitter += rtt[i] > rtt[i - 1] ? rtt[i] - rtt[i - 1] : rtt[i - 1] - rtt[i];
      }
      l.ping_min_ms = lo;
      l.ping_max_ms = hi;
      l.ping_avg_ms = sum / received;
      l.jitter_ms = received > 1 ? jitter / (received - 1) : 0.0;
    }
    // True even when every reply was lost, since the loss is itself a result. diag_main asks for
    // at least one reply before it calls the link done.
    l.ping_done = sent > 0;
  });
  if (sent > 0)
    logf_(w, "%s: ping %s %u/%u replies%s", name, w->ping_text, received, sent,
          received == 0 ? " (all lost)" : "");
}

// State of one link's transfer. libcurl holds its address for the callbacks, the private pointer
// and the error buffer, so it must neither move nor go away before the easy handle is cleaned up.
struct transfer {
  qm_diag_worker* worker = nullptr;
  size_t link = 0;
  uint64_t moved = 0;
  bool upload = false;
  bool window_ended = false;
  uint64_t upload_left = 0;
  double start = 0;
  double last_report = 0;
  CURL* easy = nullptr;
  bool done = false;
  CURLcode code = CURLE_OK;
  char error[CURL_ERROR_SIZE] = "";
};

size_t sink(char*, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  // Returning fewer bytes than were offered makes libcurl end the transfer with a write error.
  if (t->moved + n >= kDownloadRefuse) return 0;  // more than asked for: end the transfer
  t->moved += n;
  return n;
}

// Consumes the server's answer to an upload; libcurl would otherwise write it to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Fills the upload body on demand. Once upload_left reaches 0 it returns 0, which libcurl takes as
// the end of the body.
size_t source(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  if (n > t->upload_left) n = static_cast<size_t>(t->upload_left);
  memset(buffer, 'Z', n);
  t->upload_left -= n;
  return n;
}

// A nonzero return aborts the transfer. Cancel and the end of the window both use it, and
// window_ended tells them apart so that record_transfer can still count a window's bytes as a
// measurement.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(user);
  qm_diag_worker* w = t->worker;
  if (cancelled(w)) return 1;
  double now = mono_s();
  if (now - t->last_report >= kReportEveryS) {
    t->last_report = now;
    // Body bytes moved so far in the tested direction, published at most every kReportEveryS to
    // limit locking and notifications.
    uint64_t bytes = static_cast<uint64_t>(t->upload ? ulnow : dlnow);
    publish(w, [&](qm_diag_report& r) { r.links[t->link].live_bytes = bytes; });
  }
  if (now - t->start >= kWindowS) {
    t->window_ended = true;
    return 1;
  }
  return 0;
}

bool setup_transfer(qm_diag_worker* w, transfer& t, bool upload) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  // Stored before any option is set, so that speed_test can free the handle when a later step
  // fails.
  t.easy = c;
  // The byte count in the query has to change together with kDownloadBytes, which is also the size
  // limit set below.
  std::string url = w->speed_base + (upload ? "/__up" : "/__down?bytes=25000000");
  // The "if!" prefix makes libcurl treat the rest as an interface name only, never as a host name
  // or address.
  std::string iface = std::string("if!") + w->report.links[t.link].name;
  // libcurl copies these strings, so url and iface may end with this function; t and its error
  // buffer are kept by address. A fresh connection that is not reused gives each test its own
  // connect phase. NOSIGNAL is needed because this runs on a worker thread, and NOPROGRESS must be
  // 0 or on_progress is never called.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, "Quaymarten-diagnose/0.1") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PRIVATE, &t) == CURLE_OK;
  if (ok && !w->ca_file.empty()) ok = curl_easy_setopt(c, CURLOPT_CAINFO, w->ca_file.c_str()) == CURLE_OK;
  // A stop during the name lookup must not wait for the lookup (seconds with a name server
  // that does not answer): closing and quitting wait for this worker.
  qm::curl_quick_exit(c);
  if (ok && upload) {
    // Must equal the announced POST size, otherwise libcurl waits for body data that source will
    // not deliver.
    t.upload_left = kUploadBytes;
    ok = curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kUploadBytes)) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_READFUNCTION, source) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_READDATA, &t) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard) == CURLE_OK;
  } else if (ok) {
    // MAXFILESIZE refuses a larger announced length; the limit in sink also covers a response that
    // announces none.
    ok = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kDownloadBytes)) == CURLE_OK;
  }
  return ok;
}

// Turns a finished transfer into totals, a rate in bytes per second and a log line. It reads the
// figures from the easy handle, so it must run before the cleanup in speed_test.
void record_transfer(qm_diag_worker* w, transfer& t) {
  const char* name = w->report.links[t.link].name;
  const char* kind = t.upload ? "upload" : "download";
  double total = 0, pre = 0;
  curl_off_t up = 0, down = 0;
  long http = 0;
  curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME, &total);
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME, &pre);
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &http);
  uint64_t g = static_cast<uint64_t>(t.upload ? up : down);
  // Leaves out lookup, connect and handshake time. With total 10.0 s and pre 0.4 s, 12,000,000
  // bytes in 9.6 s are 1,250,000 bytes/s, logged as 10.0 Mbit/s.
  double d = total - pre > 0 ? total - pre : total;
  bool http_ok = t.code == CURLE_OK && http >= 200 && http <= 299;
  // A transfer cut off by the window counts without a 2xx status, since an upload may not have
  // been answered by then.
  bool measured = g > 0 && d > 0 && (http_ok || t.window_ended);
  publish(w, [&](qm_diag_report& r) {
    qm_diag_link& l = r.links[t.link];
    // The byte totals below grow even when the transfer failed, so the mobile data figure includes
    // traffic that gave no rate.
    l.live_bytes = 0;
    (t.upload ? l.upload_bytes : l.download_bytes) += g;
    if (measured) {
      (t.upload ? l.upload_done : l.download_done) = true;
      (t.upload ? l.upload_rate : l.download_rate) = static_cast<double>(g) / d;
    }
  });
  if (measured) {
    logf_(w, "%s: %s %.1f Mbit/s (%.1f MB in %.1f s%s)", name, kind,
          static_cast<double>(g) * 8 / d / 1e6, static_cast<double>(g) / 1e6, d,
          http_ok ? "" : ", time window");
  } else {
    // Cancel is checked first because libcurl would only report an abort by callback.
    const char* why = cancelled(w) ? "stopped"
                      : t.error[0] ? t.error
                                   : curl_easy_strerror(t.code);
    logf_(w, "%s: %s failed (%s, HTTP %ld)", name, kind, why, http);
  }
  set_status(w, t.link, QM_DIAG_WAITING);
}

// Runs one transfer per listed link, all at the same time on one multi handle, and returns when
// they have ended. Callers run it once per direction.
void speed_test(qm_diag_worker* w, const size_t* links, size_t count, bool upload) {
  qm::curl_multi_ptr multi(curl_multi_init());
  if (!multi) return;
  transfer transfers[QM_DIAG_LINKS];
  // One start time for all links, so their windows close together and the rates cover the same
  // period.
  double start = mono_s();
  for (size_t k = 0; k < count; ++k) {
    transfer& t = transfers[k];
    t.worker = w;
    t.link = links[k];
    t.upload = upload;
    t.start = start;
    t.last_report = start;
    set_status(w, t.link, upload ? QM_DIAG_UPLOAD_TEST : QM_DIAG_DOWNLOAD_TEST);
    if (!setup_transfer(w, t, upload) || curl_multi_add_handle(multi.get(), t.easy) != CURLM_OK) {
      // A link that cannot start is freed here and keeps a null handle; `done` stays false, so the
      // later loops pass over it while the other links go on.
      if (t.easy) curl_easy_cleanup(t.easy);
      t.easy = nullptr;
      logf_(w, "%s: cannot start the test", w->report.links[t.link].name);
    }
  }
  int running = 0;
  for (;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) {
        t->done = true;
        // Copied at once, because the message belongs to the multi handle and does not outlast
        // later calls on it.
        t->code = m->data.result;
      }
    }
    // Tested only after the queue is emptied, so the result of the last transfer to end is not
    // missed.
    if (running == 0) break;
    // At most 200 ms between looks, so a cancel reaches the progress callbacks quickly.
    if (curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr) != CURLM_OK) break;
  }
  for (size_t k = 0; k < count; ++k)
    if (transfers[k].done) record_transfer(w, transfers[k]);

  if (w->mode == QM_DIAG_BUNDLED && count >= 2) {
    // Carried out of the lambda because logf_ locks the mutex that publish holds.
    bool logged = false;
    double sum = 0;
    publish(w, [&](qm_diag_report& r) {
      int contributed = 0;
      for (size_t k = 0; k < count; ++k) {
        const qm_diag_link& l = r.links[links[k]];
        if (upload ? l.upload_done : l.download_done) {
          sum += upload ? l.upload_rate : l.download_rate;
          ++contributed;
        }
      }
      // One link alone is no combined result. Two links at 2,500,000 and 1,250,000 bytes/s give
      // 3,750,000, logged as 30.0 Mbit/s.
      if (contributed >= 2) {
        (upload ? r.combined_upload : r.combined_download) = true;
        (upload ? r.combined_upload_rate : r.combined_download_rate) = sum;
        logged = true;
      }
    });
    if (logged)
      logf_(w, "all links together: %s %.1f Mbit/s (sum of the links running at the same time)",
            upload ? "upload" : "download", sum * 8 / 1e6);
  }
  for (size_t k = 0; k < count; ++k) {
    if (!transfers[k].easy) continue;
    // libcurl requires an easy handle to leave the multi handle before it is cleaned up. The multi
    // handle itself is released on return.
    curl_multi_remove_handle(multi.get(), transfers[k].easy);
    curl_easy_cleanup(transfers[k].easy);
  }
}

const char* mode_text(int32_t mode) {
  switch (mode) {
    case QM_DIAG_BUNDLED: return "bundled";
    case QM_DIAG_PING_ONLY: return "ping only";
    case QM_DIAG_ONE_LINK: return "one link";
    default: return "each link";
  }
}

// Thread body. Bundled mode tests all selected links together without pinging; the other modes
// take the links one after another, each with ping, download and upload, or ping alone.
void diag_main(qm_diag_worker* w) {
  logf_(w, "diagnose started (%s)", mode_text(w->mode));
  size_t selected[QM_DIAG_LINKS];
  size_t count = 0;
  for (size_t i = 0; i < w->report.count; ++i) {
    if (w->mode == QM_DIAG_ONE_LINK && i != w->index) continue;
    const qm_diag_link& l = w->report.links[i];
    if (l.mobile && !l.mobile_allowed) {
      // Skipped links never enter `selected`, so the final pass leaves this status and message in
      // place.
      publish(w, [&](qm_diag_report& r) {
        r.links[i].status = QM_DIAG_SKIPPED;
        snprintf(r.links[i].message, sizeof r.links[i].message, "MOBILE DATA OFF");
      });
      logf_(w, "%s: skipped, mobile data is switched off", l.name);
      continue;
    }
    selected[count++] = i;
    set_status(w, i, QM_DIAG_WAITING);
  }

  if (count > 0) {
    if (w->mode == QM_DIAG_BUNDLED) {
      speed_test(w, selected, count, false);
      if (!cancelled(w)) speed_test(w, selected, count, true);
    } else {
      for (size_t k = 0; k < count && !cancelled(w); ++k) {
        size_t i = selected[k];
        set_status(w, i, QM_DIAG_PINGING);
        if (w->report.links[i].ipv4)
          ping_test(w, i);
        else
          logf_(w, "%s: ping skipped, no IPv4 address", w->report.links[i].name);
        // After a cancel, `continue` leads to the loop condition, which ends the loop.
        if (w->mode == QM_DIAG_PING_ONLY || cancelled(w)) continue;
        speed_test(w, &i, 1, false);
        if (!cancelled(w)) speed_test(w, &i, 1, true);
      }
    }
    const char* text = nullptr;
    uint64_t mobile_bytes = 0;
    publish(w, [&](qm_diag_report& r) {
      // Read once, so a cancel arriving during this pass cannot give links mixed states or a
      // closing line that disagrees with them.
      bool stopped = cancelled(w);
      for (size_t k = 0; k < count; ++k) {
        qm_diag_link& l = r.links[selected[k]];
        if (stopped)
          l.status = QM_DIAG_STOPPED;
        else if (l.download_done || l.upload_done || (l.ping_done && l.ping_received >= 1))
          l.status = QM_DIAG_DONE;
        else
          l.status = QM_DIAG_FAILED;
        if (l.mobile) mobile_bytes += l.download_bytes + l.upload_bytes;
      }
      text = stopped ? "diagnose stopped" : "diagnose finished";
    });
    logf_(w, "%s", text);
    if (mobile_bytes > 0)
      logf_(w, "mobile data used: %.1f MB", static_cast<double>(mobile_bytes) / 1e6);
  } else {
    logf_(w, "%s", cancelled(w) ? "diagnose stopped" : "diagnose finished");
  }
  // Has to be the last publication: once `finished` is set, qm_diag_destroy may join and delete.
  // The notify call that follows still uses the worker, and the join waits for it.
  publish(w, [&](qm_diag_report& r) {
    r.running = false;
    w->finished = true;
  });
}

}  // namespace

// A null argument restores that build default. The address is checked before anything changes, so
// a false return leaves the earlier targets in place. Runs already started keep their own copies.
bool qm_diag_set_targets(const char* ping_ipv4, const char* speed_base_url, const char* ca_file) {
  in_addr a;
  if (ping_ipv4 && inet_pton(AF_INET, ping_ipv4, &a) != 1) return false;
  std::lock_guard lock(g_targets_mu);
  g_ping = ping_ipv4 ? ping_ipv4 : QM_DIAG_PING_TARGET;
  g_speed = speed_base_url ? speed_base_url : QM_DIAG_SPEED_HOST;
  g_ca = ca_file ? ca_file : "";
  return true;
}

// Adds one line with the local time in front, cut to QM_DIAG_LOG_BYTES. It takes no lock itself;
// logf_ calls it inside publish.
void qm_diag_log_append(qm_diag_report* report, const char* text) {
  if (!report || !text) return;
  char line[QM_DIAG_LOG_BYTES];
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  size_t head = strftime(line, sizeof line, "%H:%M:%S ", &local);
  snprintf(line + head, sizeof line - head, "%s", text);
  if (report->log_count >= QM_DIAG_LOG_LINES) {
    // A full log drops its oldest line. The source and target rows overlap, which is why this is
    // memmove.
    memmove(report->log[0], report->log[1], (QM_DIAG_LOG_LINES - 1) * QM_DIAG_LOG_BYTES);
    report->log_count = QM_DIAG_LOG_LINES - 1;
  }
  memcpy(report->log[report->log_count++], line, sizeof line);
}

// Accepts an ICMP message with or without its IPv4 header. An echo reply starts with type 0, so a
// high nibble of 4 can only mean a header here.
bool qm_diag_echo_reply_matches(const uint8_t* data, size_t length, uint16_t sequence) {
  if (!data || length < 8) return false;
  size_t at = 0;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes to skip.
  if ((data[0] >> 4) == 4) at = static_cast<size_t>(data[0] & 0x0F) * 4;
  // The first test keeps length - at from wrapping around when the header claims more bytes than
  // arrived.
  if (at > length || length - at < 8) return false;
  const uint8_t* icmp = data + at;
  // The identifier is not compared: datagram ICMP sockets replace it with their own.
  return icmp[0] == 0 && (static_cast<uint16_t>(icmp[6] << 8 | icmp[7])) == sequence;
}

// Returns 0 on success, 2 for bad arguments and 6 when a resource cannot be set up. `out` is
// written only on success.
int32_t qm_diag_start(const qm_diag_link* links, uint64_t count, int32_t mode, uint64_t index,
                      qm_worker_notify_fn notify, void* notify_context, qm_diag_worker** out) {
  if (!links || !out || count < 1 || count > QM_DIAG_LINKS) return 2;
  if (mode == QM_DIAG_ONE_LINK && index >= count) return 2;
  if (!qm::curl_global_once()) return 6;
  auto* w = new (std::nothrow) qm_diag_worker();
  if (!w) return 6;
  w->mode = mode;
  w->index = index;
  w->notify = notify;
  w->notify_context = notify_context;
  {
    std::lock_guard lock(g_targets_mu);
    inet_pton(AF_INET, g_ping.c_str(), &w->ping_target);
    snprintf(w->ping_text, sizeof w->ping_text, "%s", g_ping.c_str());
    w->speed_base = g_speed;
    w->ca_file = g_ca;
  }
  w->report.count = count;
  w->report.running = true;
  for (uint64_t i = 0; i < count; ++i) {
    qm_diag_link& l = w->report.links[i];
    l = links[i];
    // Forces termination, since the names are later used as C strings for logging and for finding
    // the interface.
    l.name[sizeof l.name - 1] = '\0';
    l.label[sizeof l.label - 1] = '\0';
    l.status = QM_DIAG_READY;
    l.ping_done = l.download_done = l.upload_done = false;
    // record_transfer adds to these totals, so they must start at zero whatever the caller passed
    // in.
    l.download_bytes = l.upload_bytes = 0;
    memset(l.message, 0, sizeof l.message);
  }
  try {
    // Everything the thread reads has to be set before this line. The callback may already run
    // before `out` is written.
    w->thread = std::thread(diag_main, w);
  } catch (const std::system_error&) {
    delete w;
    return 6;
  }
  *out = w;
  return 0;
}

// Does not wait. The flag is seen before the next ping and in the progress callback, so a ping in
// flight can delay the stop by about a second.
void qm_diag_cancel(qm_diag_worker* worker) {
  if (worker) worker->cancel.exchange(1);
}

bool qm_diag_take(qm_diag_worker* worker, qm_diag_report* out) {
  if (!worker || !out) return false;
  std::lock_guard lock(worker->mu);
  *out = worker->report;
  // Cleared under the same lock as the copy, so any change after this copy triggers a new
  // notification. Without a take, no further callback comes.
  worker->notify_pending = false;
  return true;
}

// Never waits for a running diagnosis: it returns 5 and keeps the worker, so the caller can cancel
// and try again later.
int32_t qm_diag_destroy(qm_diag_worker** worker) {
  if (!worker || !*worker) return 2;
  qm_diag_worker* w = *worker;
  {
    // The lock ends with this block, because the mutex must not be held while joining or when the
    // worker is deleted.
    std::lock_guard lock(w->mu);
    if (!w->finished) return 5;
  }
  if (!w->joined) {
    try {
      w->thread.join();
    } catch (const std::system_error&) {
      // The worker and the caller's pointer stay as they were, so the call can be repeated.
      return 6;
    }
    w->joined = true;
  }
  delete w;
  *worker = nullptr;
  return 0;
}
