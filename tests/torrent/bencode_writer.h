// A tiny bencode writer for building test torrents; dictionaries come out in key order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/support.h"

namespace bw {

inline std::string str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string num(int64_t v) { return qmtest::cat("i", std::to_string(v), "e"); }
inline std::string list(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& i : items) out += i;
  return out + "e";
}
// Values are already encoded; std::map orders keys bytewise like memcmp.
using dict_t = std::map<std::string, std::string>;
inline std::string dict(const dict_t& d) {
  std::string out = "d";
  for (const auto& [k, v] : d) out += str(k) + v;
  return out + "e";
}

}  // namespace bw
