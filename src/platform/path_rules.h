// Which paths the programs follow and write, for every caller alike. It matters most for root:
// root run with a user's HOME, XDG_* or QUAYMARTEN_STATE_DIR (as `sudo -E` leaves them), or
// writing into a folder others may write, must never be led by another user's link or folder
// into replacing or creating files that are not that user's to touch.
//
// One walker serves every path a program writes, makes, adopts, locks or removes. It starts
// from a held folder ("/", the working folder, or a folder the caller holds), takes one
// component at a time without following anything (O_PATH|O_NOFOLLOW), judges each step as it
// meets it, and hands back a descriptor; the caller then works relative to that descriptor
// (openat, mkdirat, renameat, unlinkat, fchown) and never resolves the path by name again.
//
// The rules, in one place:
// - Owner steps: the walk moves from a folder or link of one user into a folder, link or file
//   of another owner (root included) only when the one it moves from is root's or the caller's
//   own. That holds for each folder entered, each link met, each ".." (judged by the folder it
//   leads up to), and for where a link's target ends: a link of another user must lead to
//   something of that user's. So a user's own links work everywhere for that user (HOME a
//   link, Downloads a link to another disk), root's links lead anywhere, and nobody is led by
//   another user into someone else's folder or file.
// - A caller that is not root may step into its own folder and onto its own link wherever it
//   stands (a member's folder inside another member's folder of a shared project folder): the
//   rule above keeps root and others from being led, not a user from its own folders. What
//   another user's link or ".." leads to is judged as above, for every caller.
// - A symbolic link is followed only where the kernel follows one in a world-writable sticky
//   folder: the link belongs to the caller, or to the owner of the folder that holds it.
// - A file is never created through a dangling link of another owner, nor a folder made where
//   such a link leads.
// - A folder the program keeps its own files in belongs to the caller.
// - A folder holding what root runs or installs (the update's working area) is trusted only
//   when every folder from it up to "/" belongs to root or the caller and nobody else may
//   write it; a sticky folder such as /tmp counts when the folder below it is root's or the
//   caller's (only its owner may rename that).
// - A file is adopted or locked only when it is the caller's own regular file with one name:
//   a second hard link could be someone else's name for it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/raii.h"

// The link (its lstat) in the folder (its stat) may be followed (the kernel's sticky-folder rule).
bool qm_path_link_followable(const struct stat& link, const struct stat& dir);

// The walk may move from something of `from` into something of `to` (the owner-step rule).
bool qm_path_step_allowed(uid_t from, uid_t to);
// The same for a step into a folder or onto a link that the walk meets where it stands: a
// caller that is not root may also step into its own (root keeps the rule above).
bool qm_path_step_into_allowed(uid_t from, uid_t to);

// What the last component of a path may be.
enum class qm_path_end {
  existing,     // it must exist (after its links were followed)
  may_be_made,  // it may be missing: a file or folder about to be made under that name
};

// Whether links are followed at all. The download engine follows none on the way to its
// destination's folder (a caller resolves them first); everything else follows them by the rules.
enum class qm_path_links { by_rule, refuse };

// A path resolved by the rules: the folder that holds its last component, open (O_PATH), and
// that component's name, which is no symbolic link (or names nothing yet). Work relative to
// `dir` (openat, renameat, ...) so that nothing swapped in after the resolution is followed.
// The last component itself is not judged: a caller that writes into what stands there (rather
// than replacing it by a rename) checks it with qm_path_file_adoptable.
struct qm_path_pinned {
  qm::unique_fd dir;
  std::string name;  // "" when the path is "/" itself
  std::string path;  // the resolved absolute path, for messages and for callers that need one
};

// Resolves `path` (relative ones from the working folder) component by component under the
// rules. False with `why` ("PATH: REASON", for the user) when a step is refused, a folder on the
// way is missing or no folder, or the end does not fit `end`. A refused link's reason ends with
// where it leads ("; it leads to TARGET"), so that the user can name that instead. Every
// function here that fails leaves errno ENOENT when what was missing is the reason, ENOTDIR for
// a file where a folder was needed, EACCES for a refusal by the rules, and the system's own
// errno when a call failed for another reason.
bool qm_path_pin(const char* path, qm_path_end end, qm_path_pinned* out, std::string* why);

// The same walk for the single name `name` in the open folder `dir_fd` (whose absolute path is
// `dir_path`, for messages and for links that lead back up): a link at `name` is followed under
// the rules as it would be by qm_path_pin. For a folder that was pinned and checked first (the
// caller's own), so that nothing renamed in between changes which folder holds `name`.
bool qm_path_pin_at(int dir_fd, const char* dir_path, const char* name, qm_path_end end,
                    qm_path_pinned* out, std::string* why);

// The resolved absolute path alone (realpath with the rules).
bool qm_path_resolve(const char* path, qm_path_end end, std::string* out, std::string* why);

// The folder at `path` itself, entered under the rules (the last step judged like every
// other), open with `flags` (O_PATH, or O_RDONLY for a folder to list or flush; O_DIRECTORY
// and O_CLOEXEC are added). Its resolved path goes to `*resolved` (when given). Empty with
// `why` otherwise.
qm::unique_fd qm_path_open_dir(const char* path, std::string* why, std::string* resolved = nullptr,
                               int flags = O_PATH, qm_path_links links = qm_path_links::by_rule);

// The same, when it also belongs to the caller: a folder the program keeps its own files in.
qm::unique_fd qm_path_open_own_dir(const char* path, std::string* why,
                                   std::string* resolved = nullptr, int flags = O_PATH);

// The folder `fd` belongs to the caller (effective user). False with `why` naming `path` and
// its owner otherwise.
bool qm_path_dir_is_own(int fd, const char* path, std::string* why);

// The permission bits of `st` are `perms` (0700 for a private folder, 0600 for a private file),
// judged without the set-group-ID bit of a folder: a folder made in a set-group-ID folder (a
// group's project folder) inherits it, and it lets no one else in.
bool qm_path_private_mode(const struct stat& st, mode_t perms);

// The open file `fd` may be adopted or locked: a regular file of the caller with a single name.
// False with `why` naming `path` and the reason otherwise.
bool qm_path_file_adoptable(int fd, const char* path, std::string* why);

// Every folder from `dir` up to "/" (`dir` reached under the rules; folders still to be made
// below the deepest existing one count as the caller's own) belongs to root or the caller and
// nobody else may write it, but for a sticky folder whose folder below is root's or the
// caller's. False with `why` naming the first folder that fails and the reason.
bool qm_path_dir_trusted(const char* dir, std::string* why);

// Makes the folder `path` and every missing one above it with `mode` (less the umask) in one
// walk under the rules: nothing is made where a link of another user leads, and a name that
// another user took between the walk's look and its mkdirat is refused, not entered. The
// folder, open (O_PATH), when one stands at `path` afterwards; empty with `why` naming the
// folder and the reason otherwise. With `own`, it must also belong to the caller; for root that
// is a folder it keeps its own files in, so the folders above it must be trusted as
// qm_path_dir_trusted judges them, and what is missing is made as qm_path_make_trusted_dir
// makes it (the folder itself, root's own, may be one that others write to, such as a shared
// sticky folder).
qm::unique_fd qm_path_make_dir(const char* path, mode_t mode, std::string* why,
                               std::string* resolved = nullptr, bool own = false);
// The same below the folder `dir_fd` that the caller holds (at `dir_path`, absolute): `rel` is
// walked from it, never from its path.
qm::unique_fd qm_path_make_dir_at(int dir_fd, const char* dir_path, const char* rel, mode_t mode,
                                  std::string* why, std::string* resolved = nullptr,
                                  bool own = false);
// The same as qm_path_make_dir, answering only whether it worked.
bool qm_path_make_dirs(const char* path, mode_t mode, std::string* why);

// A trusted folder made: the deepest existing folder on the way to `path` is held and judged as
// qm_path_dir_trusted judges it, and every missing folder below it is then made relative to the
// held one (mkdirat), opened without following and used only when it is the caller's own. So a
// folder another user makes under one of those names after a trust check (below a sticky folder,
// say) is refused with its owner named, never entered. The folder, open (O_PATH), or empty with
// `why`.
qm::unique_fd qm_path_make_trusted_dir(const char* path, mode_t mode, std::string* why,
                                       std::string* resolved = nullptr);

// For tests: called with the held folder and the name just before each folder is made, so that
// a test can take the name first as another user would.
void qm_path_set_make_hook(void (*hook)(int dir_fd, const char* name));

// Opens `rel` below the folder `dir_fd` that the caller holds, following no symbolic link and
// never leaving the folder (no "..", no absolute path): one openat2 call (RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS) where the kernel has it, else a walk one component at a time. For a
// file reopened many times below a folder that was judged once (a torrent's files in its
// destination). The descriptor, or -1 with errno (ELOOP for a link on the way, EXDEV for a way
// out of the folder).
int qm_path_open_beneath(int dir_fd, const char* rel, int flags);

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
