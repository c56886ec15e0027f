// Names of the engine's statuses, as callers print them.
#include "s3/s3.h"

// Turns status numbers into fixed words by indexing a table, so each table's order must follow the
// numbering of its statuses. The strings are static and must not be freed.
const char* qm_s3_status_name(int status) {
  static const char* const names[] = {"ok",       "invalid",        "io",
                                      "nomem",    "http",           "retry_exhausted",
                                      "budget",   "cancelled",      "source_changed",
                                      "restart_required", "protocol", "busy",
                                      "paused"};
  // The bound follows the table: 12 gives paused, 13 gives a question mark.
  if (status < 0 || status >= int(sizeof names / sizeof names[0])) return "?";
  return names[status];
}

const char* qm_s3_store_status_name(int status) {
  static const char* const names[] = {"ok", "not_found", "unavailable", "invalid", "denied",
                                      "error"};
  if (status < 0 || status >= int(sizeof names / sizeof names[0])) return "?";
  return names[status];
}
