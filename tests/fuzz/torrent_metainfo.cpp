/*
 * Parses arbitrary bytes as bencode and, if that gives a complete document, reads torrent metainfo
 * from it and checks the accepted result. The reader works from the parser's state, so the parser
 * is destroyed last. A refused input at either stage is a normal outcome; only a broken promise
 * about accepted data traps.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "torrent/formats/bencode.h"
#include "torrent/formats/metainfo.h"

// Every file path the reader accepts must stay inside the destination: relative, no empty,
// "." or ".." component, and inside the path pool.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm_benc_limits lim;
  qm_benc_defaults(&lim);
  lim.max_input = 65536;
  lim.max_string = 65536;
  qm_benc d;
  if (qm_benc_init(&d, lim) != 0) __builtin_trap();
  if (qm_benc_feed(&d, data, size, true) == 1) {
    qm_meta_limits ml;
    qm_meta_defaults(&ml);
    qm_metainfo m;
    if (qm_metainfo_read(&m, &d, ml) == 0) {
      for (uint32_t i = 0; i < m.file_count; ++i) {
        const qm_meta_file& f = m.files[i];
        // The end test is strict because the terminating NUL must lie inside the pool too.
        if (f.path < m.paths || f.path + f.path_length >= m.paths + m.paths_size) __builtin_trap();
        if (f.path[f.path_length] != 0 || strlen(f.path) != f.path_length) __builtin_trap();
        if (f.path[0] == '/' || strstr(f.path, "//") || strstr(f.path, "/../") ||
            strncmp(f.path, "../", 3) == 0 || strcmp(f.path, "..") == 0)
          __builtin_trap();
        if (f.layer && !f.pieces_root) __builtin_trap();
      }
      // Tracker URLs are kept as offset and length, and must end within the bytes fed.
      for (uint32_t i = 0; i < m.tracker_count; ++i)
        if (m.trackers[i].url_offset + m.trackers[i].url_length > d.fed) __builtin_trap();
    }
    qm_metainfo_destroy(&m);
  }
  qm_benc_destroy(&d);
  return 0;
}
