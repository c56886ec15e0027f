// The walk over the kernel's interface table (inside the link module only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/observation.h"

namespace qm::link {

// The largest table an observation accepts.
inline constexpr size_t kIfTableMax = size_t(4) << 20;

// Walks one block of rtnetlink RTM_NEWLINK messages and stores the 64-bit byte counters of
// each message into every path of `paths[0..count)` with that interface index. True when the
// walk ended exactly at the end of the block and every path got its counters.
bool walk_interface_table(const uint8_t* data, size_t size, qm_observation_path* paths,
                          size_t count);

}  // namespace qm::link
