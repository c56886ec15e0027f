// Destinations of the download commands. The download engine reaches a destination's folder
// without following any symbolic link; like the controller with its folder, the commands hand
// it the folder with its links resolved, and name a link that still keeps a download out.
#pragma once

#include <stddef.h>

// Replaces the folder part of `path` (the text before its last '/'; the whole text with
// `whole_folder`) with that folder's real path. A path in the working folder, one with a ".."
// component and one whose folder cannot be resolved (missing, or a link leading nowhere) stay
// as they are, for the engine's own checks. False when the resolved path is longer than 4,096
// bytes or does not fit `cap`; `path` is then unchanged.
bool qm_cli_destination_resolve(char* path, size_t cap, bool whole_folder);

// Why a symbolic link keeps a download out of `path`: its own name is a link (never written
// through or replaced), or a folder on its way is a link that does not lead to a folder. Null
// when no link is in the way.
const char* qm_cli_destination_link(const char* path);
