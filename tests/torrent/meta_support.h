// A decoded and read .torrent for tests: the decoder and the metainfo that borrows it.
#pragma once

#include <string>

#include "torrent/formats/bencode.h"
#include "torrent/formats/metainfo.h"

// Decodes torrent bytes and reads the metainfo from them in the constructor, keeping both for a
// test to inspect. Reading is attempted whatever decoding returned, so check decoded before
// result. The destructor releases m before d, because m borrows from it, and copying is disabled
// since two copies would destroy the same state twice.
struct ReadTorrent {
  qm_benc d{};
  qm_metainfo m{};
  int decoded = -1;
  int result = -1;
  qm_meta_refusal why{};
  explicit ReadTorrent(const std::string& bytes, qm_meta_limits ml = meta_defaults()) {
    qm_benc_limits bl;
    qm_benc_defaults(&bl);
    // Input above the default limit raises both limits to its own size, so large torrents can be
    // read.
    if (bytes.size() > bl.max_input) bl.max_input = bl.max_string = bytes.size();
    qm_benc_init(&d, bl);
    decoded = qm_benc_feed(&d, bytes.data(), bytes.size(), true);
    result = qm_metainfo_read_why(&m, &d, ml, &why);
  }
  ~ReadTorrent() {
    qm_metainfo_destroy(&m);
    qm_benc_destroy(&d);
  }
  ReadTorrent(const ReadTorrent&) = delete;
  ReadTorrent& operator=(const ReadTorrent&) = delete;
  static qm_meta_limits meta_defaults() {
    qm_meta_limits l;
    return *qm_meta_defaults(&l);
  }
  std::string path(uint32_t i) const { return std::string(m.files[i].path, m.files[i].path_length); }
  std::string url(uint32_t i) const {
    return std::string(reinterpret_cast<const char*>(d.input) + m.trackers[i].url_offset,
                       m.trackers[i].url_length);
  }
};

inline std::string to_hex(const void* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<const unsigned char*>(p)[i];
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}
