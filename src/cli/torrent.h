// `quaymarten torrent run`: one torrent in the foreground, with NDJSON or text progress while the
// engine runs and one text or JSON report at the end.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "cli/catalog.h"
#include "torrent/torrent_run.h"

// The whole command; returns the exit status.
int qm_cli_torrent(int argc, char** argv);

namespace qm::cli {

// The observer context: how progress is shown.
struct torrent_view {
  uint8_t json;      // "json" or "ndjson"
  uint8_t ndjson;    // "ndjson"
  uint8_t progress;  // "--progress"
  const qm_cli_catalog* catalog;
  FILE* out;               // reports and NDJSON events
  FILE* err;               // text progress lines
  uint64_t last_line_ns;   // now_ns of the last text progress line
};

// Parses the arguments into `config` (zero-filled by the caller) and `view`; a source asked
// for with "--source-stdin" is read from `in`. 0, or 2 for a usage error (nothing printed).
int torrent_parse(int argc, char** argv, FILE* in, qm_torrent_config* config, torrent_view* view);
// The engine's exit-code mapping.
int torrent_exit_code(uint32_t status);
// The observer handed to the engine (`user` is a torrent_view).
void torrent_observe(void* user, const qm_torrent_snapshot* s);
// The final report of a run that published a snapshot; `why`, when given, is the limit that
// refused the torrent, printed as the "limit=" line (text) or the "limit" member (JSON), and
// `file`, when given, the file at which the run ended (torrent_file_json, or its lines).
void torrent_report(const torrent_view* view, const qm_torrent_snapshot* s, int exit_code,
                    const qm_torrent_refusal* why = nullptr,
                    const qm_torrent_file_report* file = nullptr,
                    const qm_torrent_passed_over* passed = nullptr, uint32_t passed_count = 0);
// The snapshot's JSON members, without braces.
void torrent_counters_json(FILE* out, const qm_torrent_snapshot* s);
// The JSON members, without braces, that name the file at which a run ended: "lost_file",
// "failed_file" or "refused_file" with its path, "lost_files" with the count when the run lost
// more than one, and "cause". Nothing for a report of no file.
void torrent_file_json(FILE* out, const qm_torrent_file_report& file);

}  // namespace qm::cli
