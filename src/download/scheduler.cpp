// The download run behind the entry rules. The cell scheduler and the streaming engine plug in
// here; until they exist the hand-off answers status_not_built_yet.
#include "download/resume.h"

namespace qm::dl {

uint32_t resume_download(const qm_download_options*, qm_download_result*, const qm_pinned_path*,
                         qm_download_run*) {
  return status_not_built_yet;
}

}  // namespace qm::dl
