// Hand-made multi-file v1 torrents for store and run tests: the files' bytes and the torrent
// over them, its piece hashes included.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/support.h"

struct FileSpec {
  std::string path;  // below the torrent name, '/'-separated
  std::string data;
  bool pad = false;
};

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string bint(uint64_t v) { return qmtest::cat("i", std::to_string(v), "e"); }

// A multi-file v1 torrent named `name` over `files`, with its piece hashes.
inline std::string make_v1(const std::string& name, const std::vector<FileSpec>& files,
                           uint64_t piece) {
  std::string all, list = "l";
  for (const auto& f : files) {
    all += f.data;
    std::string path = "l";
    size_t start = 0;
    for (size_t i = 0; i <= f.path.size(); ++i)
      if (i == f.path.size() || f.path[i] == '/') {
        path += bstr(f.path.substr(start, i - start));
        start = i + 1;
      }
    path += "e";
    list += qmtest::cat("d", f.pad ? qmtest::cat("4:attr", bstr("p")) : "", "6:length",
                        bint(f.data.size()), "4:path", path, "e");
  }
  list += "e";
  std::string pieces;
  for (size_t off = 0; off < all.size(); off += piece) {
    unsigned char md[20];
    std::string chunk = all.substr(off, piece);
    SHA1(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), md);
    pieces.append(reinterpret_cast<char*>(md), 20);
  }
  return "d4:infod5:files" + list + "4:name" + bstr(name) + "12:piece length" + bint(piece) +
         "6:pieces" + bstr(pieces) + "ee";
}

// `n` bytes of a fixed pseudo-random sequence chosen by `seed`.
inline std::string bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + uint32_t(seed);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  return s;
}
