// The install: refuse what cannot be updated before anything happens, sweep what an
// interrupted update left, download and verify the artifact into a folder nobody else may
// change, then apply it with the real process runner. Nothing of a failed attempt stays behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/path_rules.h"
#include "update/internal.h"

namespace {

void say(char* message, size_t size, const std::string& text) {
  if (message && size) snprintf(message, size, "%s", text.c_str());
}

void tell(const qm_update_install_options* options, const std::string& text) {
  if (options && options->notice && !text.empty()) options->notice(text.c_str(), options->notice_ctx);
}

// The update exchanges the installation with the new one in one step (renameat2), which works
// only within one mount of one file system: a prefix that is a mount point of its own, or on
// another file system than the folder that holds it, is refused before anything is changed
// (the exchange would fail after the caller had been told to end). "" when it can be exchanged
// or does not exist (the apply refuses a missing one).
std::string not_exchangeable(const std::string& prefix) {
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  struct statx at {}, above {};
  const unsigned mask = STATX_MNT_ID;
  if (statx(AT_FDCWD, prefix.c_str(), AT_SYMLINK_NOFOLLOW, mask, &at) != 0 ||
      statx(AT_FDCWD, parent.empty() ? "/" : parent.c_str(), 0, mask, &above) != 0)
    return {};
  if (at.stx_dev_major != above.stx_dev_major || at.stx_dev_minor != above.stx_dev_minor)
    return prefix + " is on another file system than " + (parent.empty() ? "/" : parent);
  if ((at.stx_mask & above.stx_mask & STATX_MNT_ID) && at.stx_mnt_id != above.stx_mnt_id)
    return prefix + " is a mount point";
  return {};
}

}  // namespace

qm_update_install_status qm_update_install(const qm_update_release* release,
                                           const char* current_version, const char* base,
                                           const char* application_path,
                                           qm_update_progress_fn progress, void* progress_ctx,
                                           char* message_out, size_t message_size) {
  return qm_update_install_with(release, current_version, base, application_path, progress,
                                progress_ctx, nullptr, message_out, message_size);
}

qm_update_install_status qm_update_install_with(const qm_update_release* release,
                                                const char* current_version, const char* base,
                                                const char* application_path,
                                                qm_update_progress_fn progress,
                                                void* progress_ctx,
                                                const qm_update_install_options* options,
                                                char* message_out, size_t message_size) {
  if (message_out && message_size) message_out[0] = '\0';
  const std::string prefix = application_path ? application_path : QM_UPDATE_DEFAULT_PREFIX;
  // Only root may have the package manager replace its files: anyone else is told how, before
  // anything is downloaded.
  const bool packaged = qm::update::package_owned(prefix, {qm::update::run_programs, nullptr});
  if (geteuid() != 0 && packaged) {
    say(message_out, message_size, QM_UPDATE_PACKAGED_MESSAGE);
    return QM_UPDATE_MANUAL_INSTALL_REQUIRED;
  }
  if (!packaged) {
    const std::string why = not_exchangeable(prefix);
    if (!why.empty()) {
      say(message_out, message_size,
          "The update cannot be installed: " + why +
              ", which cannot be exchanged with the new version in one step.");
      return QM_UPDATE_APPLY_FAILED;
    }
  }
  // The new version is staged beside the installation: a caller that may not write there is
  // told so before anything is downloaded.
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  if (!parent.empty() && access(parent.c_str(), W_OK | X_OK) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    say(message_out, message_size,
        "The update cannot be installed: " + qm::update::write_cause(errno, parent) + ".");
    return QM_UPDATE_APPLY_FAILED;
  }
  // The stage is a work folder of the update beside the installation: while others may change
  // the folder that holds it, nothing there is swept or staged, and nothing is downloaded.
  std::string distrust;
  if (!qm_path_dir_trusted(parent.empty() ? "/" : parent.c_str(), &distrust)) {
    say(message_out, message_size,
        "The update cannot be staged beside " + prefix + " (" + distrust + ").");
    return QM_UPDATE_APPLY_FAILED;
  }
  // The folder the attempts live in: never one another user could change.
  std::string work, note, why;
  if (!qm::update::work_base(base ? base : "", &work, &note, &why)) {
    say(message_out, message_size, "The update's folder cannot be used (" + why + ").");
    return QM_UPDATE_INSTALL_IO_ERROR;
  }
  tell(options, note);
  char notes[4096];
  qm_update_sweep_report(prefix.c_str(), work.c_str(), notes, sizeof notes);
  for (const std::string& line : qm::update::split(notes, '\n')) tell(options, line);
  char artifact[4096];
  const int got = qm::update::download(release, current_version, "linux", work.c_str(), progress,
                                       progress_ctx, artifact, sizeof artifact, nullptr, nullptr,
                                       &why);
  if (got != 0) {
    if (!why.empty()) say(message_out, message_size, "The update could not be downloaded (" + why + ").");
    return got;
  }
  const int applied =
      qm_update_apply_linux(artifact, release->version, prefix.c_str(), qm::update::run_programs,
                            nullptr, options, message_out, message_size);
  if (applied != 0) {
    unlink(artifact);
    const std::string attempt(artifact, std::string(artifact).rfind('/'));
    rmdir(attempt.c_str());
    return QM_UPDATE_APPLY_FAILED;
  }
  return QM_UPDATE_INSTALLER_STARTED;
}
