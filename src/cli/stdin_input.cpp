/*
 * Decides whether standard input may carry a URL or batch list, reads it whole into the caller's
 * buffer and checks a single URL line. It also sets up the signal handling that cuts a waiting
 * read short: the handler gets a pipe's write end through a shared slot, and the read loop polls
 * the other end. The check comes first, as the regular flag it yields decides whether the read
 * polls. Arming must be paired with disarming.
 */
#include "cli/stdin_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>

#include "cli/frontend.h"
#include "platform/acl.h"

int qm_cli_stdin_check(bool* regular, const char** detail) {
  const char* unused = nullptr;
  if (!detail) detail = &unused;
  *detail = nullptr;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) {
    *detail = "fstat(stdin) failed";
    return 6;
  }
  // Typing a URL would echo it and keep it in the terminal's scroll-back.
  if (isatty(STDIN_FILENO)) {
    *detail = "stdin is a terminal; pipe or redirect the URL/batch list instead of typing it";
    return 4;
  }
  if (S_ISFIFO(st.st_mode)) {
    if (regular) *regular = false;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    *detail = "stdin is neither a regular file nor a pipe";
    return 4;
  }
  // Another user who can write the file could point the download elsewhere.
  if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) {
    *detail = "stdin file is not owner-only (chmod 0600 it, owned by the running user)";
    return 4;
  }
  const int acl = qm_fd_has_acl(STDIN_FILENO);
  if (acl != 0) {
    *detail = acl > 0 ? "stdin file has an ACL; remove it, chmod 0600 alone is not enough"
                      : "could not read the stdin file's ACL";
    return 4;
  }
  if (regular) *regular = true;
  return 0;
}

int qm_cli_stdin_read(char* buf, size_t cap, size_t* len, bool regular,
                      const volatile sig_atomic_t* stop, int wake_fd, qm_cli_time_fn time,
                      void* context) {
  size_t n = 0;
  for (;;) {
    if (stop && *stop) return 130;
    uint64_t left = 0;
    if (const int rc = time(context, &left)) return rc;
    // Input of exactly cap bytes also ends in 2, since its end could only be seen by one more
    // read; cap must exceed the longest input by a byte.
    if (n == cap) return 2;
    if (!regular) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const nfds_t count = wake_fd >= 0 ? 2 : 1;
      // Rounded up, so 1,500,000 ns waits 2 ms; rounding down would turn the last fraction of a
      // millisecond into a busy loop.
      const uint64_t ms = left / 1000000u + (left % 1000000u ? 1 : 0);
      const int pr = poll(fds, count, ms > uint64_t(INT_MAX) ? INT_MAX : int(ms));
      if (pr < 0) {
        if (errno == EINTR) continue;
        return 6;
      }
      if (pr == 0) continue;  // the next pass reports the deadline
      if (count == 2 && fds[1].revents) {
        if (fds[1].revents & (POLLERR | POLLNVAL)) return 6;
        // Emptied so that the next poll does not return at once for the same wake-up.
        char drain[16];
        ssize_t r = read(wake_fd, drain, sizeof drain);
        (void)r;
        continue;  // the next pass sees the stop flag
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) return 6;
      // A hang-up goes on to read(), which takes what is still buffered and then returns 0 at the
      // end.
      if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    }
    const ssize_t r = read(STDIN_FILENO, buf + n, cap - n);
    if (r < 0) {
      if (errno == EINTR || (!regular && errno == EAGAIN)) continue;
      return 6;
    }
    if (r == 0) break;
    n += size_t(r);
  }
  *len = n;
  return 0;
}

bool qm_cli_signals_arm(qm_cli_signals* s, void (*handler)(int), volatile int* write_slot) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Non-blocking on both ends: a write to a full pipe must not hang the handler, nor a read of an
  // empty one the loop.
  for (int fd : fds) {
    const int fl = fcntl(fd, F_GETFL);
    const int fdfl = fcntl(fd, F_GETFD);
    if (fl < 0 || fdfl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
  }
  // The slot is filled before the handlers go in, so the first signal already finds the pipe.
  s->read_fd = fds[0];
  s->write_fd = fds[1];
  *write_slot = fds[1];
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &s->old_int);
  sigaction(SIGTERM, &sa, &s->old_term);
  return true;
}

// The reverse order of arming: once the old actions are back and the slot is cleared, no handler
// can write to a closed descriptor.
void qm_cli_signals_disarm(qm_cli_signals* s, volatile int* write_slot) {
  sigaction(SIGINT, &s->old_int, nullptr);
  sigaction(SIGTERM, &s->old_term, nullptr);
  *write_slot = -1;
  close(s->read_fd);
  close(s->write_fd);
  s->read_fd = s->write_fd = -1;
}

bool qm_cli_signals_begin(qm_cli_signals* s) {
  return qm_cli_signals_arm(s, qm::cli::cancel, &qm_cli_wake_write);
}

void qm_cli_signals_end(qm_cli_signals* s) { qm_cli_signals_disarm(s, &qm_cli_wake_write); }

int qm_cli_url_line(const char* buf, size_t n, char* url) {
  if (n > 0 && buf[n - 1] == '\n') {
    --n;
    if (n > 0 && buf[n - 1] == '\r') --n;
  }
  if (n < 1 || n > 8192) return 2;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up pass; as signed values they would fall below 0x20 and be
    // refused.
    const unsigned char b = static_cast<unsigned char>(buf[i]);
    if (b <= 0x20 || b == 0x7f) return 2;
  }
  memcpy(url, buf, n);
  url[n] = 0;
  return 0;
}
