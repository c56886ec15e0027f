/*
 * Turns the moments of a transfer into records for one installed sink. timeline_piece keeps the
 * last piece time and the longest pause in the request itself, and timeline_done later copies them
 * out beside curl's own timings. Only the sink's address is kept, so the sink must live until
 * another is installed; its hooks may be null.
 */
#include "download/timeline.h"

#include <curl/curl.h>

#include "download/range_request.h"
#include "download/run.h"

namespace qm::dl {
namespace {

const timeline_sink* current = nullptr;

// Curl counts microseconds from the transfer's start: base 5000000 and 250 from curl give 5250000
// ns. A failed query or a zero count gives 0.
uint64_t at(CURL* e, CURLINFO what, uint64_t base) {
  curl_off_t us = 0;
  if (!e || curl_easy_getinfo(e, what, &us) != CURLE_OK || us <= 0) return 0;
  return base + uint64_t(us) * 1000u;
}

}  // namespace

void timeline_install(const timeline_sink* sink) { current = sink; }
bool timeline_on() { return current != nullptr; }

void timeline_piece(qm_range_request* r) {
  if (!current) return;
  uint64_t now = monotonic_ns();
  // The first piece has no predecessor, so it only sets piece_ns.
  if (r->piece_ns && now > r->piece_ns && now - r->piece_ns > r->gap_ns) {
    r->gap_ns = now - r->piece_ns;
    r->gap_at_ns = now;
  }
  r->piece_ns = now;
}

void timeline_done(const qm_range_request& r, bool probe, uint64_t now_ns) {
  if (!current || !current->request) return;
  timeline_request t{};
  t.path = r.path;
  t.start = probe ? 0 : r.start;
  t.length = probe ? 1 : r.length;
  t.written = r.written;
  t.added_ns = r.started_ns;
  t.sent_ns = at(r.easy, CURLINFO_PRETRANSFER_TIME_T, r.started_ns);
  t.first_byte_ns = at(r.easy, CURLINFO_STARTTRANSFER_TIME_T, r.started_ns);
  t.last_byte_ns = r.piece_ns ? r.piece_ns : now_ns;
  t.gap_ns = r.gap_ns;
  t.gap_at_ns = r.gap_at_ns;
  long connects = 0;
  if (r.easy && curl_easy_getinfo(r.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
    t.new_connections = uint64_t(connects);
  t.probe = probe;
  t.shortened = r.cut;
  current->request(current->arg, t);
}

void timeline_steal(uint64_t thief, uint64_t victim, uint64_t start, uint64_t end) {
  if (current && current->steal) current->steal(current->arg, monotonic_ns(), thief, victim, start, end);
}

void timeline_note(timeline_mark what, uint64_t bytes) {
  if (current && current->mark) current->mark(current->arg, monotonic_ns(), what, bytes);
}

}  // namespace qm::dl
