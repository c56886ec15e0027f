// Destinations of the download commands. The download engine reaches a destination's folder
// without following any symbolic link; like the controller with its folder, the commands hand
// it the folder resolved by the path rules (platform/path_rules.h: a link is followed only
// where the kernel would follow it in a sticky folder), and say what still keeps a download
// out.
#pragma once

#include <stddef.h>

#include <string>

struct qm_cli_destination {
  // 0, or the exit code that ends the command before anything is downloaded: 2 for a ".."
  // component or a path too long once resolved, 4 (the code of refusals) for a folder the user
  // may not write to or one the path rules refuse to lead to.
  int refused = 0;
  // The refusal; otherwise what keeps the download out should the run end with a conflict or
  // an I/O failure (a folder the rules do not reach, a name that is itself a link), or empty.
  std::string why;
};

// Replaces the folder part of `path` (the text before its last '/'; the whole text with
// `whole_folder`) with that folder resolved by the path rules, and checks that the user may
// write to it. A path in the working folder keeps its text (the working folder is reached as it
// is, never by its name). A folder the rules do not reach leaves `path` as it is, for the
// engine's own checks, with the reason in `why`. `option` names the option in the sentences.
qm_cli_destination qm_cli_destination_prepare(char* path, size_t cap, bool whole_folder,
                                              const char* option);

// The sentence for a destination the path rules refuse (`why` from platform/path_rules.h): that
// it is a refusal, and what to name instead.
std::string qm_cli_destination_refusal(const char* option, const std::string& why);

// Why a symbolic link keeps a download out of `path`: its own name is a link, which a download
// never writes through or replaces. Null when it is none.
const char* qm_cli_destination_link(const char* path);
