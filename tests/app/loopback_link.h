// The loopback link as the download sessions see it in the app tests: the link inventory sees
// only physical links, so the sessions are shown one link, "lo", and take its configuration as
// it stands.
#pragma once

#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "download/foreground_seams.h"

namespace apptest {

struct LoopbackLink {
  static bool observe(qm_observation_registry*, qm_observation* o) {
    memset(o, 0, sizeof *o);
    o->ns = qm_fg_seams_default().now_ns();
    o->count = 1;
    o->counter_quantum = 1024;
    o->counter_bits = 32;
    qm_observation_path& p = o->paths[0];
    snprintf(p.name, sizeof p.name, "lo");
    snprintf(p.label, sizeof p.label, "Ethernet");
    p.index = if_nametoindex("lo");
    p.generation = 1;
    p.up = p.running = p.ipv4 = true;
    return true;
  }
  static bool capture(const char* name, uint32_t index, qm_path_config* out) {
    memset(out, 0, sizeof *out);
    snprintf(out->name, sizeof out->name, "%s", name);
    out->index = index;
    return true;
  }
  static bool current(const qm_path_config*) { return true; }
  LoopbackLink() {
    qm_fg_seams s = qm_fg_seams_default();
    s.observe = observe;
    s.pc_capture = capture;
    s.pc_current = current;
    qm_fg_seams_set(&s);
  }
  ~LoopbackLink() { qm_fg_seams_set(nullptr); }
};

}  // namespace apptest
