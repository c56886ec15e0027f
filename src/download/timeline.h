// What a download did when, for tools that show it: every finished request with its times
// (request sent, first and last body byte, the longest pause between body pieces), every
// steal, and the steps after the transfer (flush, hash, publish). Off unless a tool installs
// a sink; the engine then reports from the download's thread. Times are monotonic ns.
#pragma once

#include <cstdint>

struct qm_range_request;

namespace qm::dl {

enum class timeline_mark : uint32_t {
  transfer_end,  // the last stream finished; every byte is in the payload
  flush_end,     // the payload is on stable storage
  hash_end,      // the digest is known
  publish_end,   // the file is under its name
};

struct timeline_request {
  uint64_t path;
  uint64_t start, length;  // the range asked for
  uint64_t written;        // bytes this request stored
  uint64_t added_ns;       // handed to the transport
  uint64_t sent_ns;        // request sent (connection and TLS ready); 0 unknown
  uint64_t first_byte_ns;  // first response byte; 0 unknown
  uint64_t last_byte_ns;   // the transfer ended
  uint64_t gap_ns;         // longest pause between two body pieces
  uint64_t gap_at_ns;      // when that pause ended
  uint64_t new_connections;
  uint32_t probe;          // a one-byte probe
  uint32_t shortened;      // stopped early at a split point
};

struct timeline_sink {
  void (*request)(void* arg, const timeline_request& r);
  void (*steal)(void* arg, uint64_t ns, uint64_t thief, uint64_t victim, uint64_t start,
                uint64_t end);
  // bytes: for hash_end, how many were hashed after the transfer ended.
  void (*mark)(void* arg, uint64_t ns, timeline_mark what, uint64_t bytes);
  void* arg;
};

// Installs a sink (null turns the record off). Not thread-safe: set it before a download.
void timeline_install(const timeline_sink* sink);
bool timeline_on();

// Called by the engine.
void timeline_piece(qm_range_request* r);  // a body piece arrived
void timeline_done(const qm_range_request& r, bool probe, uint64_t now_ns);
void timeline_steal(uint64_t thief, uint64_t victim, uint64_t start, uint64_t end);
void timeline_note(timeline_mark what, uint64_t bytes = 0);

}  // namespace qm::dl
