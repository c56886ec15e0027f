// The install: download and verify the artifact, then apply it with the real process runner.
#include <unistd.h>

#include "update/update.h"

namespace {

int run_programs(const char* const* argv, int detach, char* output, size_t output_size, void*) {
  return qm_update_run(argv, detach, output, output_size);
}

}  // namespace

qm_update_install_status qm_update_install(const qm_update_release* release,
                                           const char* current_version, const char* base,
                                           const char* application_path,
                                           qm_update_progress_fn progress, void* progress_ctx,
                                           char* message_out, size_t message_size) {
  return qm_update_install_before_swap(release, current_version, base, application_path, progress,
                                       progress_ctx, nullptr, nullptr, message_out, message_size);
}

qm_update_install_status qm_update_install_before_swap(
    const qm_update_release* release, const char* current_version, const char* base,
    const char* application_path, qm_update_progress_fn progress, void* progress_ctx,
    qm_update_before_swap_fn before_swap, void* before_swap_ctx, char* message_out,
    size_t message_size) {
  if (message_out && message_size) message_out[0] = '\0';
  char artifact[4096];
  const int got = qm_update_download(release, current_version, "linux", base, progress,
                                     progress_ctx, artifact, sizeof artifact);
  if (got != 0) return got;
  const int applied =
      qm_update_apply_linux(artifact, release->version, application_path, run_programs, nullptr,
                            before_swap, before_swap_ctx, message_out, message_size);
  if (applied != 0) {
    unlink(artifact);
    return QM_UPDATE_APPLY_FAILED;
  }
  return QM_UPDATE_INSTALLER_STARTED;
}
