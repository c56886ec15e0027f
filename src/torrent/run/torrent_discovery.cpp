// Trackers of a run: the tracker list and the tracker thread. (The UDP sockets, uTP, the DHT
// and local discovery start in torrent_startup.cpp.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>

#include "torrent/run/torrent_engine.h"

#include "torrent/discovery/tracker.h"

namespace qmt {
namespace {

// All "stopped" (and cut-short "completed") announces together, after the run's result is out;
// shorter when the user stopped the run, which then ends within half a second.
constexpr uint64_t kFinalRoundMs = 1000;
constexpr uint64_t kFinalRoundCancelledMs = 400;

uint8_t pass_reason(int r) {
  return r == QM_TRACKER_LOCAL_REFUSED      ? uint8_t(QM_TORRENT_PASS_LOCAL_NOT_ANNOUNCE)
         : r == QM_TRACKER_REDIRECT_REFUSED ? uint8_t(QM_TORRENT_PASS_REDIRECT_TO_LOCAL)
                                            : uint8_t(QM_TORRENT_PASS_NONE);
}

void tracker_main(engine* e) {
  auto* answer = static_cast<qm_peer_address*>(calloc(200, sizeof(qm_peer_address)));
  if (!answer) return;
  if (e->stop.load() == 1) {  // the run ended before the thread began: nothing to announce
    free(answer);
    return;
  }
  qm_announce tmpl{};
  memcpy(tmpl.info_hash, e->info_hash, 20);
  memcpy(tmpl.peer_id, e->peer_id, 20);
  tmpl.port = e->listen_port;
  tmpl.numwant = 50;
  tmpl.key = e->announce_key;
  tmpl.timeout_ms = 15000;
  tmpl.public_only = e->config.public_only;
  tmpl.ca_file = e->ca_file.c_str();
  const volatile uint8_t* stop = reinterpret_cast<const volatile uint8_t*>(&e->stop);
  auto fill = [&](qm_announce& a, uint64_t i, uint32_t event) {
    a = tmpl;
    a.uploaded = e->tracker_uploaded.load();
    a.downloaded = e->tracker_downloaded.load();
    a.left = e->tracker_left.load();
    a.event = event;
    a.interface = e->tracker_interface_count ? e->tracker_interfaces[i % e->tracker_interface_count] : nullptr;
  };
  bool first = true, completed_sent = false;
  // Per tracker: its "completed" was cut short by the end of the run, or never reached: the
  // final round tells it, so that no tracker misses our completion.
  bool completed_cut[std::extent_v<decltype(engine::tracker_urls)>] = {};
  // Per tracker: it answered this run, and its latest announce was not cut short by the stop
  // (one pending then is in doubt: the final round does not wait for it again).
  bool answered[std::extent_v<decltype(engine::tracker_urls)>] = {};
  bool cut[std::extent_v<decltype(engine::tracker_urls)>] = {};
  bool passed[std::extent_v<decltype(engine::tracker_urls)>] = {};
  uint64_t countdown = 0, ticks = 0;
  while (e->stop.load() != 1) {
    bool completed = e->completed.load() == 1;
    if (first || countdown == 0 || (completed && !completed_sent)) {
      uint32_t event = first ? 1 : (completed && !completed_sent) ? 2 : 0;
      int64_t interval = 1800;
      if (event == 2)
        for (uint64_t i = 0; i < e->tracker_count; ++i) completed_cut[i] = true;
      for (uint64_t i = 0; i < e->tracker_count && e->stop.load() != 1; ++i) {
        if (passed[i]) continue;
        qm_announce a;
        fill(a, i, event);
        uint64_t count = 0;
        int32_t iv = 1800;
        int r = qm_tracker_announce(e->tracker_urls[i], &a, answer, 200, &count, &iv, stop);
        std::lock_guard<std::mutex> g(e->lock);
        if (r == QM_TRACKER_STOPPED) {
          cut[i] = true;
          continue;
        }
        if (uint8_t why = pass_reason(r)) {
          passed[i] = true;
          e->tracker_passed_over[i] = why;
          continue;
        }
        completed_cut[i] = false;
        if (r != 0) {
          e->trackers_failed += 1;
          continue;
        }
        e->trackers_ok += 1;
        answered[i] = true;
        for (uint64_t k = 0; k < count && e->tracker_queue_count < 256; ++k)
          e->tracker_queue[e->tracker_queue_count++] = answer[k];
        if (count > 0) wake_loop(e);
        if (iv > 0 && iv < interval) interval = iv;
      }
      countdown = uint64_t(interval < 60 ? 60 : interval);
      if (completed) completed_sent = true;
      first = false;
    }
    {
      std::unique_lock<std::mutex> g(e->lock);
      if (e->stop_signal.wait_for(g, std::chrono::milliseconds(250), [e] { return e->stop.load() == 1; }))
        break;
    }
    if (++ticks % 4 == 0 && countdown > 0) countdown -= 1;
  }
  // The run's result is already out; its end waits for these: one overall deadline bounds the
  // whole round, and only trackers that answered are told.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(cancel_set(e->cancel) ? kFinalRoundCancelledMs
                                                               : kFinalRoundMs);
  bool completed = e->completed.load() == 1;
  for (uint64_t i = 0; i < e->tracker_count; ++i) {
    if (!answered[i] || cut[i]) continue;
    for (int step = 0; step < 2; ++step) {
      if (step == 0 && !(completed && (!completed_sent || completed_cut[i]))) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left < 50) break;
      qm_announce a;
      fill(a, i, step == 0 ? 2 : 3);
      a.timeout_ms = uint32_t(left < 2000 ? left : 2000);
      uint64_t count = 0;
      int32_t iv = 0;
      qm_tracker_announce(e->tracker_urls[i], &a, answer, 200, &count, &iv, nullptr);
    }
  }
  free(answer);
}

}  // namespace

void collect_trackers(engine* e) {
  e->tracker_count = 0;
  if (e->meta_valid && e->meta.tracker_count > 0) {
    bool tiers = false;
    for (uint32_t i = 0; i < e->meta.tracker_count; ++i) tiers |= e->meta.trackers[i].tier != -1;
    for (uint32_t i = 0; i < e->meta.tracker_count && e->tracker_count < 64; ++i) {
      const qm_meta_tracker& t = e->meta.trackers[i];
      if (tiers && t.tier == -1) continue;
      if (t.url_length > 2048) continue;
      const char* url = reinterpret_cast<const char*>(e->meta_parser.input) + t.url_offset;
      bool dup = false;
      for (uint64_t k = 0; k < e->tracker_count && !dup; ++k)
        dup = strlen(e->tracker_urls[k]) == t.url_length && memcmp(e->tracker_urls[k], url, t.url_length) == 0;
      if (dup) continue;
      memcpy(e->tracker_urls[e->tracker_count], url, t.url_length);
      e->tracker_urls[e->tracker_count][t.url_length] = 0;
      e->tracker_count += 1;
    }
    if (e->tracker_count > 0) return;
  }
  for (uint64_t i = 0; i < e->magnet.tracker_count && e->tracker_count < 64; ++i)
    memcpy(e->tracker_urls[e->tracker_count++], e->magnet.trackers[i], 2049);
}

void start_trackers(engine* e) {
  if (e->trackers_started || e->config.no_trackers || e->tracker_count == 0) return;
  RAND_bytes(reinterpret_cast<unsigned char*>(&e->announce_key), 4);
  e->tracker_interface_count = e->config.interface_count;
  memcpy(e->tracker_interfaces, e->config.interfaces, sizeof e->tracker_interfaces);
  // The counters as they stand once adopted files were checked: a seed announces left=0.
  publish_tracker_counters(e);
  try {
    e->tracker_thread = std::thread(tracker_main, e);
  } catch (...) {
    return;
  }
  e->tracker_running = 1;
  e->trackers_started = 1;
}

void signal_trackers_stop(engine* e) {
  if (!e->tracker_running) return;
  // The final announces must carry the counters as they are now: the last publication may
  // predate the completion, and a "completed" with bytes left is not counted by trackers.
  publish_tracker_counters(e);
  {
    std::lock_guard<std::mutex> g(e->lock);
    e->stop.exchange(1);
  }
  e->stop_signal.notify_all();
}

void stop_trackers(engine* e) {
  if (!e->tracker_running) return;
  signal_trackers_stop(e);
  e->tracker_thread.join();
  e->tracker_running = 0;
}

void close_routes(engine* e) {
  for (uint32_t i = 0; i < e->route_count; ++i) close(e->routes[i].fd);
  e->route_count = 0;
}

}  // namespace qmt
