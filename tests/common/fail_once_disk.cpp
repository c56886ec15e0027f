/*
 * Runs dumpe2fs on the image and picks the block size and free ranges out of its text, appending
 * the ranges to the caller's vector.
 */
#include "common/fail_once_disk.h"

#include <sstream>

namespace qmtest {

bool free_blocks(const std::string& image, uint64_t* block_size,
                 std::vector<std::pair<uint64_t, uint64_t>>* ranges) {
  const RunResult r = run({"/usr/sbin/dumpe2fs", image});
  std::istringstream lines(r.out);
  *block_size = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Block size:", 0) == 0) *block_size = std::stoull(line.substr(11));
    if (line.rfind("  Free blocks: ", 0) != 0) continue;
    std::istringstream list(line.substr(15));
    for (std::string item; std::getline(list, item, ',');) {
      const size_t dash = item.find('-');
      // stoull stops at the dash: "12-20" gives first 12 and last 20, while a lone "7" gives 7 for
      // both.
      const uint64_t first = std::stoull(item);
      ranges->push_back({first, dash == std::string::npos ? first : std::stoull(item.substr(dash + 1))});
    }
  }
  return r.status == 0 && *block_size > 0;
}

}  // namespace qmtest
