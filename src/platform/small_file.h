// Reading a small file whole: a desktop entry, a /proc record, a package manager's list.
#pragma once

#include <stddef.h>

#include <string>

namespace qm::platform {

// The whole file at path (not followed when it is a symbolic link) into *out; false when it
// cannot be opened or read, or holds more than `limit` bytes.
bool read_small_file(const std::string& path, size_t limit, std::string* out);
// The same for the name `name` in the open folder `dir`.
bool read_small_file_at(int dir, const char* name, size_t limit, std::string* out);

}  // namespace qm::platform
