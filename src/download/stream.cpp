// Placeholder for the streaming engine until it is built: automatic downloads stop here with
// status_not_built_yet, after the run made its staging directory and before any request.
#include "download/stream.h"

#include "download/resume.h"

namespace qm::dl {

uint32_t resume_stream_open(const qm_download_options*, qm_download_result*, qm_resume_dir*,
                            qm_download_run*, qm_multi_waiter*[4], qm_range_request*,
                            qm_range_request[4], uint8_t[4]) {
  return status_not_built_yet;
}

}  // namespace qm::dl
