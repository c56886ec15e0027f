// The provider host: an outside executable that enforces the blocklist and reports the state
// of its network filter. The application finds it under its install prefix, checks that its
// bytes carry the release key's signature, and runs it with one argument. It reads
// "blocklist.txt" itself, from the config folder of platform/paths.h (QUAYMARTEN_STATE_DIR, else
// $XDG_CONFIG_HOME/quaymarten, else ~/.config/quaymarten), with the environment it inherits.
//
// The executable is opened once; the bytes that are verified are read from that descriptor and
// the same descriptor is started with fexecve, so a file swapped in after the check never runs.
// Every run is bounded: past its time limit the process is killed (SIGKILL) and reaped.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/raii.h"

// The executable: <prefix>/lib/quaymarten/quaymarten-provider-host when the prefix is given and
// that file is a regular executable file, else /opt/quaymarten-provider/quaymarten-provider-host
// when that is one (the second is tried only when the first does not exist at all); else empty.
std::string qm_provider_helper(const char* prefix);

// Verifies a signature text over bytes (the application passes the release key's check).
using qm_provider_verify_fn = bool (*)(const void* data, size_t length, const char* signature,
                                       size_t signature_length);

enum class qm_provider_open_status { ok, missing, unverified };

// Opens the executable at path and checks its bytes, read from the opened descriptor, against
// the signature file path + ".sig". On ok, *out owns the verified descriptor. A verdict is kept
// for the descriptor's device, inode, size, modification and change time, so an unchanged file
// is not read again. Safe from any thread.
qm_provider_open_status qm_provider_open(const char* path, qm_provider_verify_fn verify,
                                         qm::unique_fd* out);
// Forgets the kept verdict (tests).
void qm_provider_forget_verdict();
// Full checks done so far (tests: the kept verdict spares one).
uint64_t qm_provider_checks();

// How a bounded run ended.
struct qm_provider_run_result {
  bool started = false;
  bool killed = false;  // the time limit ran out: the process was killed
  int exit_status = -1;  // 0..255 when it exited
};

// Runs the verified executable fd with one argument (stdin and stderr on /dev/null). With
// on_output, standard output goes to a pipe and each chunk read is handed over as it arrives;
// else to /dev/null. Waits at most timeout_ms from the start, or until *stop turns true, then
// kills and reaps it. The environment is inherited.
qm_provider_run_result qm_provider_run(int exe_fd, const char* argument, int64_t timeout_ms,
                                       const std::function<void(const char*, size_t)>& on_output,
                                       const std::atomic<bool>* stop = nullptr);

// Appends a chunk to buffer and hands every complete line ("\n" ends it, a "\r" before it is
// dropped) to on_line, leaving the incomplete rest in buffer. A line over 64 KiB is dropped
// whole. Returns the number of lines handed over.
size_t qm_provider_split_lines(std::string* buffer, const char* chunk, size_t length,
                               const std::function<void(const std::string&)>& on_line);

// The extension state of a finished "status" run's output: the last line whose state is not 0
// (through `parse`), else 0. Output that is not valid UTF-8 counts as empty.
int32_t qm_provider_status_from_output(const std::string& output,
                                       int32_t (*parse)(const char* line));

// One provider-host process at a time for the whole application, and at most one blocklist
// push waiting for the running one.
class qm_provider_guard {
 public:
  bool acquire() {
    int32_t expected = 0;
    return in_flight_.compare_exchange_strong(expected, 1);
  }
  enum class push { now, busy };
  // A blocklist push: acquires, or leaves a pending mark for the holder's release.
  push acquire_for_push() {
    if (acquire()) return push::now;
    pending_.exchange(true);
    if (!acquire()) return push::busy;
    // Acquired on the second try: take the mark back unless a release has taken it already.
    if (pending_.exchange(false)) return push::now;
    release_only();
    return push::busy;
  }
  // Releases; true when a push was pending (the caller queues one retry).
  bool release() {
    in_flight_.exchange(0);
    return pending_.exchange(false);
  }
  bool held() const { return in_flight_.load() != 0; }

 private:
  void release_only() { in_flight_.exchange(0); }
  std::atomic<int32_t> in_flight_{0};
  std::atomic<bool> pending_{false};
};
