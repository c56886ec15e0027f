// The configuration most run tests start from: a .torrent (or magnet) source into a
// destination, without the DHT and trackers, so that nothing leaves the machine.
#pragma once

#include <cstdio>
#include <string>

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
