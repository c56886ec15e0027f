// How much memory the system could hand out now (the kernel's MemAvailable), for sizing
// buffers. Tests install a fake reader.
#pragma once

#include <stdint.h>

namespace qm::platform {

// True with the available bytes, false when the figure cannot be read.
bool memory_available(uint64_t* bytes);

using memory_available_fn = bool (*)(uint64_t* bytes);
// Replaces the reader (null restores the real one).
void set_memory_available(memory_available_fn fn);

}  // namespace qm::platform
