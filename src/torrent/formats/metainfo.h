// Reads a decoded .torrent (v1, v2 or hybrid) into its file list with safe relative paths,
// piece geometry, info hashes, trackers and v2 piece layers. The result borrows the decoder:
// every offset and pointer into torrent bytes refers to the decoder's input copy.
#pragma once

#include <stdint.h>

#include "torrent/formats/bencode.h"

// Results of qm_metainfo_read.
enum : int {
  QM_META_OK = 0,
  QM_META_MALFORMED = 1,
  QM_META_UNSUPPORTED = 2,  // meta version other than 2
  QM_META_UNSAFE_PATH = 3,  // unsafe or conflicting path
  QM_META_LIMIT = 4,
  QM_META_NOMEM = 5,
  QM_META_DIGEST = 6,
  QM_META_BADARG = 7,
};

inline constexpr uint32_t QM_META_NONE = 0xFFFFFFFFu;

struct qm_meta_limits {
  uint32_t max_files;       // real (non-padding) files: 1 .. 65,536 (default 4,096)
  uint32_t max_trackers;    // tracker URLs kept; further ones are ignored: 1 .. 1,024 (64)
  uint32_t max_path_depth;  // components of one path below the name: 1 .. 256 (64)
  uint64_t max_path_bytes;  // all paths with separators and NULs: 1 .. 16 MiB (1 MiB)
  uint64_t max_component;   // bytes of one component: 1 .. 4,096 (255)
  uint64_t max_url;         // bytes of one tracker URL: 1 .. 8,192 (2,048)
};
static_assert(sizeof(qm_meta_limits) == 40);

struct qm_meta_file {
  uint64_t length;
  uint64_t offset;               // first byte in the piece space
  uint32_t index;                // position in the torrent's own order
  const char* path;              // '/'-joined relative path in the metainfo's pool, NUL-terminated
  uint64_t path_length;
  uint8_t pad;                   // v1 padding file
  const uint8_t* pieces_root;    // v2/hybrid: 32 bytes in the decoder's input; null otherwise
  uint32_t first_piece;          // QM_META_NONE when it does not fit
  uint32_t piece_count;          // 0 for an empty file; QM_META_NONE when it does not fit
  const uint8_t* layer;          // v2/hybrid: piece_count x 32 bytes, or null
};
static_assert(sizeof(qm_meta_file) == 72);

struct qm_meta_tracker {
  uint64_t url_offset;  // in the decoder's input; not NUL-terminated
  uint64_t url_length;
  int32_t tier;         // announce-list position; -1 for "announce"
};
static_assert(sizeof(qm_meta_tracker) == 24);

struct qm_metainfo {
  const qm_benc* parser;
  qm_meta_file* files;
  qm_meta_tracker* trackers;
  char* paths;
  uint32_t file_count;       // padding files included
  uint32_t tracker_count;
  uint64_t paths_size;
  uint64_t info_offset;
  uint64_t info_len;
  uint64_t total_length;     // non-padding bytes
  uint64_t piece_length;
  uint64_t piece_count;
  uint64_t pieces_offset;    // v1 "pieces" string in the decoder's input; 0 for v2 only
  uint8_t info_hash_v1[20];  // v2 only: first 20 bytes of info_hash_v2
  uint8_t is_private;
  uint8_t meta_version;      // 1 v1, 2 v2, 3 hybrid
  uint8_t info_hash_v2[32];
  uint64_t span;             // length of the piece space
  uint32_t real_file_count;
};
static_assert(sizeof(qm_metainfo) == 168);

// Which limit refused a torrent (result 4), so that a caller can say why.
enum qm_meta_limit_kind : uint32_t {
  QM_META_LIMIT_NONE = 0,
  QM_META_LIMIT_FILES = 1,          // real files; count is every real file of the torrent
  QM_META_LIMIT_PADDING_FILES = 2,  // padding files; count is all of them
  QM_META_LIMIT_PATH_DEPTH = 3,     // components of one path; count is that path's
  QM_META_LIMIT_PATH_BYTES = 4,     // count is the bytes reached when the limit was passed
};

struct qm_meta_refusal {
  uint32_t limit;    // a qm_meta_limit_kind
  uint64_t count;    // how many the torrent has
  uint64_t maximum;  // the limit in force
};

qm_meta_limits* qm_meta_defaults(qm_meta_limits* limits);
// `decoder` must be complete and must outlive `out`. On failure `out` is left zeroed.
int qm_metainfo_read(qm_metainfo* out, const qm_benc* decoder, qm_meta_limits limits);
// The same; `why` (may be null) is zeroed and, when a limit refuses the torrent, names it.
int qm_metainfo_read_why(qm_metainfo* out, const qm_benc* decoder, qm_meta_limits limits,
                         qm_meta_refusal* why);
void qm_metainfo_destroy(qm_metainfo* m);
