/*
 * Replaces the clock, the network observation and the download entry points behind the foreground
 * code with fakes driven by one shared World. A test calls install first, changes the World, and
 * calls uninstall at the end. The download fakes all lead to engine_v2, which counts the call and
 * leaves the outcome to the test's own engine function. Such a function can use succeed to fill in
 * a complete result.
 */
#include "fg_fakes.h"

#include <cstdio>

namespace fgfake {
namespace {

// Null outside install and uninstall; the fakes use it without a check.
World* w = nullptr;

uint64_t now() { return w->now.load(); }

bool observe(qm_observation_registry*, qm_observation* o) {
  if (w->observe_fails) return false;
  memset(o, 0, sizeof *o);
  // 0 means the fake clock's time; any other value lets a test date the observation differently.
  o->ns = w->observation_ns ? w->observation_ns : w->now.load();
  o->count = w->links.size();
  o->counter_quantum = 1024;
  o->counter_bits = 32;
  for (size_t i = 0; i < w->links.size(); ++i) {
    const Link& l = w->links[i];
    qm_observation_path& p = o->paths[i];
    snprintf(p.name, sizeof p.name, "%s", l.name.c_str());
    snprintf(p.label, sizeof p.label, "%s", l.label.c_str());
    p.index = l.index;
    p.generation = l.generation;
    p.up = l.up;
    p.running = l.running;
    p.ipv4 = l.ipv4;
    p.ipv6 = l.ipv6;
  }
  return true;
}

bool capture(const char* name, uint32_t index, qm_path_config* out) {
  memset(out, 0, sizeof *out);
  snprintf(out->name, sizeof out->name, "%s", name);
  out->index = index;
  return true;
}

bool current(const qm_path_config*) { return !w->stale.load(); }

uint32_t engine_v2(const qm_download_options_v2& o, qm_download_result_v2& r,
                   qm_download_auto_result* ar) {
  {
    // Held for the counter only, so parallel downloads can be inside the engine function at the
    // same time.
    std::lock_guard<std::mutex> g(w->engine_lock);
    ++w->engine_calls;
  }
  r.last_path = UINT32_MAX;
  if (ar) ar->base.failure.curl_code = -1;
  // A test that sets no engine function gets an I/O failure.
  return w->engine ? w->engine(o, r, ar) : QM_DL_IO;
}

uint32_t download_v2(const qm_download_options_v2* o, qm_download_result_v2* r) {
  return engine_v2(*o, *r, nullptr);
}

uint32_t download_auto(const qm_download_auto_options* o, qm_download_auto_result* r) {
  r->base.struct_size = sizeof r->base;
  r->base.version = 3;
  r->base.base.struct_size = sizeof r->base.base;
  r->base.base.version = 2;
  return engine_v2(o->base, r->base.base, r);
}

qm_download_auto_session* session_create(int) {
  // The handle is only a heap int behind the opaque type; session_destroy must cast it back before
  // deleting.
  return reinterpret_cast<qm_download_auto_session*>(new int(0));
}
void session_destroy(qm_download_auto_session* s) { delete reinterpret_cast<int*>(s); }
uint32_t session_run(qm_download_auto_session*, const qm_download_auto_options* o,
                     qm_download_auto_result* r) {
  return download_auto(o, r);
}

uint32_t download_v1(const qm_download_options* o, qm_download_result* r) {
  // Only the version 1 part goes in and comes out; the rest of r2 is dropped.
  qm_download_options_v2 o2{};
  o2.base = *o;
  qm_download_result_v2 r2{};
  uint32_t st = engine_v2(o2, r2, nullptr);
  *r = r2.base;
  return st;
}

}  // namespace

World& world() { return *w; }

void install(int links) {
  // A second install starts afresh, and references from world() to the old World become invalid.
  delete w;
  w = new World;
  for (int i = 0; i < links; ++i) {
    Link l;
    // Link 0 is eth0 with index 10 and generation 100; config uses the same names.
    l.name = "eth" + std::to_string(i);
    l.index = uint32_t(10 + i);
    l.generation = uint64_t(100 + i);
    w->links.push_back(l);
  }
  // Starts from the defaults so that seams not replaced below keep working.
  qm_fg_seams s = qm_fg_seams_default();
  s.now_ns = now;
  s.observe = observe;
  s.pc_capture = capture;
  s.pc_current = current;
  s.download = download_v1;
  s.download_v2 = download_v2;
  s.download_auto = download_auto;
  s.auto_session_create = session_create;
  s.auto_session_destroy = session_destroy;
  s.auto_session_run = session_run;
  qm_fg_seams_set(&s);
}

void uninstall() {
  // Before the delete, so that no fake can be reached once the World is gone.
  qm_fg_seams_set(nullptr);
  delete w;
  w = nullptr;
}

void succeed(const qm_download_options_v2& o, qm_download_result_v2& r, qm_download_auto_result* ar,
             uint64_t total) {
  qm_download_result& b = r.base;
  uint64_t n = o.base.path_count;
  b.total_known = 1;
  b.total_bytes = b.computed_bytes = b.committed_bytes = r.hashed_bytes = total;
  b.received_body_bytes = r.assembled_bytes = total;
  b.integrity = QM_OUTCOME_COMPUTED;
  b.digest_valid = 1;
  b.durable = 1;
  b.digest[0] = 0x5a;
  for (uint64_t i = 0; i < n; ++i) {
    // The first path takes the remainder, so the shares add up to the total: 10 bytes on 3 paths
    // give 4, 3 and 3.
    uint64_t share = total / n + (i == 0 ? total % n : 0);
    b.path_body_bytes[i] = r.path_assembled_bytes[i] = share;
    b.path_generation[i] = o.base.paths[i].generation;
    r.completed_ranges[i] = 1;
  }
  r.phase = QM_PHASE_FINISHED;
  if (ar) {
    ar->requested_global = 80;
    ar->effective_source_cap = 4;
    ar->admitted_highwater = uint32_t(n);
    for (uint64_t i = 0; i < n; ++i) {
      ar->requested_depth[i] = 1;
      ar->path_peak_streams[i] = 1;
    }
  }
}

qm_foreground_v2_config config(int paths) {
  qm_foreground_v2_config c{};
  c.schema_version = 2;
  c.timeout_ms = 60000;
  c.max_range_count = 65536;
  c.max_active_ranges = uint32_t(paths);
  c.path_count = uint64_t(paths);
  // Stops at four entries while path_count keeps the number asked for.
  for (int i = 0; i < paths && i < 4; ++i) {
    snprintf(c.paths[i].interface, sizeof c.paths[i].interface, "eth%d", i);
    c.paths[i].body_budget_bytes = UINT64_MAX;
  }
  c.max_object_bytes = 68719476736ull;
  c.body_budget_bytes = UINT64_MAX;
  return c;
}

qm_foreground_request request(const std::string& url, const std::string& dest) {
  qm_foreground_request r{};
  snprintf(r.url, sizeof r.url, "%s", url.c_str());
  snprintf(r.destination, sizeof r.destination, "%s", dest.c_str());
  return r;
}

}  // namespace fgfake
