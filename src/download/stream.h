// The streaming engine's entry, called by the download run for automatic downloads in a
// staging directory: one long stream per path, idle paths taking over the busiest stream's
// tail, bytes written straight into the payload. On 0 every byte of the object is in the
// payload and the directory's total is set; the run then hashes and publishes.
#pragma once

#include <stdint.h>

#include "download/download.h"

struct qm_download_run;
struct qm_multi_waiter;
struct qm_range_request;
struct qm_resume_dir;

namespace qm::dl {

// `waiters`: the run's wait object per path (filled here; the run destroys those its session
// does not hold). `slots`: the run's 80 request slots, slot i carrying path i's stream.
// `probes`: four probe slots with `probe_buffers` as their one-byte receive buffers.
uint32_t resume_stream_open(const qm_download_options* options, qm_download_result* result,
                            qm_resume_dir* dir, qm_download_run* run, qm_multi_waiter* waiters[4],
                            qm_range_request* slots, qm_range_request probes[4],
                            uint8_t probe_buffers[4]);

}  // namespace qm::dl
