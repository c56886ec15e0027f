// The configuration most run tests start from: a .torrent (or magnet) source into a
// destination, without the DHT and trackers, so that nothing leaves the machine.
#pragma once

#include <cstdio>
#include <string>

#include "torrent/run/torrent_engine.h"
#include "torrent/torrent_run.h"

inline qm_torrent_config config_for(const std::string& source, const std::string& dest) {
  qm_torrent_config c{};
  c.version = 2;
  snprintf(c.source, sizeof c.source, "%s", source.c_str());
  snprintf(c.destination, sizeof c.destination, "%s", dest.c_str());
  c.no_dht = 1;
  c.no_trackers = 1;
  return c;
}

// A run with test hooks in place for its length (they act on the run's own thread).
inline uint32_t run_with_hooks(const qm_torrent_config& c, const qmt::run_hooks& hooks,
                               qm_torrent_snapshot* last, const volatile uint8_t* cancel = nullptr,
                               qm_torrent_observer observer = nullptr, void* user = nullptr) {
  qmt::set_run_hooks(&hooks);
  const uint32_t status = qm_torrent_run(&c, cancel, observer, user, last);
  qmt::set_run_hooks(nullptr);
  return status;
}
