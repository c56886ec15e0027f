#include <cstddef>
#include <cstdint>

#include "link/iftable.h"

// The interface table comes from the kernel, but its walk must hold for any bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm_observation_path paths[3] = {};
  paths[0].index = 1;
  paths[1].index = 2;
  paths[2].index = 2;
  qm::link::walk_interface_table(data, size, paths, 3);
  return 0;
}
