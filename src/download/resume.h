// Pinned paths and the hand-off from the engine's entry to the download run.
#pragma once

#include <stdint.h>

#include "download/download.h"

struct qm_download_run;

// A path pinned to the descriptor of the directory that holds its last component.
struct qm_pinned_path {
  int32_t dir_fd;  // -1 when not pinned
  char leaf[4097];
  char path[4097];
};

namespace qm::dl {

// Pins the directory holding `path`'s last component, opening every component without
// following symbolic links. Status 0, 1 (malformed path) or 7.
uint32_t pin_destination(const char* path, qm_pinned_path* out);
void unpin(qm_pinned_path* p);

// Status of a hand-off to a part of the engine this build does not have yet. Never returned
// by a finished engine; listed here so callers and tests can name it.
inline constexpr uint32_t status_not_built_yet = 12;

// Runs one download whose options passed every entry rule: prepares its directory, then the
// cell algorithm or the streaming engine, hashing and publication.
uint32_t resume_download(const qm_download_options* options, qm_download_result* result,
                         const qm_pinned_path* destination, qm_download_run* run);

}  // namespace qm::dl
