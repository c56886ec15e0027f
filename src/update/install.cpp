// The install: sweep what an interrupted update left, download and verify the artifact, then
// apply it with the real process runner. Nothing of a failed attempt stays behind.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "update/internal.h"

namespace {

int run_programs(const char* const* argv, int detach, uint32_t limit_ms, char* output,
                 size_t output_size, void*) {
  return qm_update_run_for(argv, detach, limit_ms, output, output_size);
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
  qm_update_sweep(prefix.c_str(), base);
  // Only root may have the package manager replace its files: anyone else is told how, before
  // anything is downloaded.
  if (geteuid() != 0 && qm::update::package_owned(prefix, {run_programs, nullptr})) {
    if (message_out && message_size)
      snprintf(message_out, message_size, "%s", QM_UPDATE_PACKAGED_MESSAGE);
    return QM_UPDATE_MANUAL_INSTALL_REQUIRED;
  }
  char artifact[4096];
  const int got = qm_update_download(release, current_version, "linux", base, progress,
                                     progress_ctx, artifact, sizeof artifact);
  if (got != 0) return got;
  const int applied =
      qm_update_apply_linux(artifact, release->version, prefix.c_str(), run_programs, nullptr,
                            options, message_out, message_size);
  if (applied != 0) {
    unlink(artifact);
    // The attempt folder goes too, unless a script that starts the windows again holds it.
    const std::string work(artifact, std::string(artifact).rfind('/'));
    rmdir(work.c_str());
    return QM_UPDATE_APPLY_FAILED;
  }
  return QM_UPDATE_INSTALLER_STARTED;
}
