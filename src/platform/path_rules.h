// Which paths the programs follow and write, for every caller alike. It matters most for root:
// root run with a user's HOME, XDG_* or QUAYMARTEN_STATE_DIR (as `sudo -E` leaves them), or
// writing into a folder others may write, must never be led by another user's link or folder
// into replacing or creating files that are not that user's to touch.
//
// The rules, in one place:
// - A symbolic link is followed only where the kernel follows one in a world-writable sticky
//   folder: the link belongs to the caller, or to the owner of the folder that holds it.
// - A file is never created through a dangling link of another owner.
// - A folder the program keeps its own files in belongs to the caller.
// - A folder holding what root runs or installs (the update's working area) is trusted only
//   when every folder on its path, from "/", belongs to root or the caller and nobody else may
//   write it; a sticky folder such as /tmp counts when the folder below it is the caller's own.
// - A file is adopted or locked only when it belongs to the caller.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/raii.h"

// The link (its lstat) in the folder (its stat) may be followed.
bool qm_path_link_followable(const struct stat& link, const struct stat& dir);

// What the last component of a path may be.
enum class qm_path_end {
  existing,     // it must exist (after its links were followed)
  may_be_made,  // it may be missing: a file or folder about to be made under that name
};

// A path resolved by the rules: the folder that holds its last component, open (O_PATH), and
// that component's name, which is no symbolic link (or names nothing yet). Work relative to
// `dir` (openat, renameat, ...) so that nothing swapped in after the resolution is followed.
struct qm_path_pinned {
  qm::unique_fd dir;
  std::string name;  // "" when the path is "/" itself
  std::string path;  // the resolved absolute path, for messages and for callers that need one
};

// Resolves `path` (relative ones from the working folder) component by component, following
// only the links qm_path_link_followable allows. False with `why` ("PATH: REASON", for the user)
// when a link is refused, a folder on the way is missing or no folder, or the end does not fit
// `end`. Every function here that fails leaves errno ENOENT when what was missing is the reason,
// else EACCES.
bool qm_path_pin(const char* path, qm_path_end end, qm_path_pinned* out, std::string* why);

// The same walk for the single name `name` in the open folder `dir_fd` (whose absolute path is
// `dir_path`, for messages and for links that lead back up): a link at `name` is followed under
// the rules as it would be by qm_path_pin. For a folder that was pinned and checked first (the
// caller's own), so that nothing renamed in between changes which folder holds `name`.
bool qm_path_pin_at(int dir_fd, const char* dir_path, const char* name, qm_path_end end,
                    qm_path_pinned* out, std::string* why);

// The resolved absolute path alone (realpath with the link rule).
bool qm_path_resolve(const char* path, qm_path_end end, std::string* out, std::string* why);

// The folder `fd` belongs to the caller (effective user). False with `why` naming `path` and
// its owner otherwise.
bool qm_path_dir_is_own(int fd, const char* path, std::string* why);

// The open file `fd` belongs to the caller: it may be adopted or locked. False with `why`
// naming `path` and its owner otherwise.
bool qm_path_file_is_own(int fd, const char* path, std::string* why);

// Every folder from "/" down to `dir` (resolved by the link rule; folders still to be made count
// as the caller's own) belongs to root or the caller and nobody else may write it, but for a
// sticky folder whose next folder belongs to the caller. False with `why` naming the first
// folder that fails and the reason.
bool qm_path_dir_trusted(const char* dir, std::string* why);

// Makes the folder `path` and every missing one above it with `mode` (less the umask), each
// under the link rule: nothing is made through a link that is not followed. True when a folder
// stands at `path` afterwards; else `why` names the folder and the reason.
bool qm_path_make_dirs(const char* path, mode_t mode, std::string* why);

// The folder at `path`, resolved by the link rule, open (O_PATH) when it belongs to the caller:
// a folder the program keeps its own files in. Its resolved path goes to `*resolved` (when
// given). Empty otherwise, with `why`.
qm::unique_fd qm_path_open_own_dir(const char* path, std::string* why,
                                   std::string* resolved = nullptr);

// A new file in the folder `dir_fd` named `base` and a random suffix, made with O_EXCL and
// O_NOFOLLOW so that nothing planted under a name beforehand (a link, a FIFO, a hard link to
// another file) is ever opened. `mode` before the umask; the name goes to `*name`. Empty with
// `why` (naming `dir_path`) when no such file could be made.
qm::unique_fd qm_path_create_temp(int dir_fd, const char* dir_path, const std::string& base,
                                  mode_t mode, std::string* name, std::string* why);

// The login name of `uid`, or "" where the user database has none.
std::string qm_user_name(uid_t uid);
// "user NAME" (or "uid N") for messages.
std::string qm_path_owner_name(uid_t uid);
