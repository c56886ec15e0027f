// Standard input as the download commands read it: only a pipe or a private regular file, read
// to its end within the session's deadline, and woken at once by a signal through a wake pipe.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// 0 when standard input may carry a URL or a batch list (`*regular` tells a regular file from a
// pipe); otherwise 6 (fstat failed) or 4 (a terminal, another file type, a file that is not the
// user's own with mode 0600, or a file with an ACL), with a sentence in `*detail`.
int qm_cli_stdin_check(bool* regular, const char** detail);

// The caller's deadline: 0 with the nanoseconds left, or the code that ends the read.
// Takes the one URL line read from standard input (a final LF or CR LF dropped): 1 to 8,192
// bytes, none a control byte, blank or DEL. Copies it NUL-terminated into `url` (8,193 bytes)
// and returns 0, else 2.
int qm_cli_url_line(const char* buf, size_t n, char* url);

typedef int (*qm_cli_time_fn)(void* context, uint64_t* left_ns);

// Reads standard input to its end into `buf`: 0 with `*len` at a clean end of input; 2 once `cap`
// bytes are buffered (without waiting for the end); 6 on a read or poll failure; the time
// function's code; 130 when `stop` is seen set at the start of a pass. A wake descriptor below 0
// means none. The caller wipes `buf`.
int qm_cli_stdin_read(char* buf, size_t cap, size_t* len, bool regular,
                      const volatile sig_atomic_t* stop, int wake_fd, qm_cli_time_fn time,
                      void* context);

// What arming the signal handlers saves: the previous SIGINT and SIGTERM actions and the wake
// pipe (read end, write end).
struct qm_cli_signals {
  struct sigaction old_int;
  struct sigaction old_term;
  int read_fd;
  int write_fd;
};

// Creates the non-blocking wake pipe, publishes its write end in `*write_slot` and installs
// `handler` for SIGINT and SIGTERM. False (nothing armed) when the pipe cannot be made.
bool qm_cli_signals_arm(qm_cli_signals* s, void (*handler)(int), volatile int* write_slot);
// Restores both actions, clears `*write_slot` and closes the pipe.
void qm_cli_signals_disarm(qm_cli_signals* s, volatile int* write_slot);

// The front end's own set: handler `cancel`, write end in qm_cli_wake_write.
bool qm_cli_signals_begin(qm_cli_signals* s);
void qm_cli_signals_end(qm_cli_signals* s);
