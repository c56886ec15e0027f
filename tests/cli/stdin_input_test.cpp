// Standard input of the download commands: which kinds of input are refused, and how a URL is
// read from the accepted ones within the session's deadline and the stop flag.
#include "cli/stdin_input.h"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cli/download_cmd.h"
#include "common/support.h"
#include "platform/acl.h"

namespace {

// Puts `fd` on standard input for the life of the object (the fd is taken over).
class StdinAs {
 public:
  // The duplicate of the original standard input is what the destructor puts back. Once dup2 has
  // run, `fd` itself is surplus, and closing it leaves descriptor 0 as the one the object holds,
  // so callers must not use or close `fd` afterwards.
  explicit StdinAs(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinAs() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// The file is written at 0600 and only then given `mode`, because chmod sets the bits exactly,
// with no umask applied, and can add set-user-ID as in 04600. The modes used here all keep the
// owner's read bit, which the open needs.
int open_file(const std::string& path, const std::string& data, mode_t mode) {
  qmtest::write_file(path, data, 0600);
  chmod(path.c_str(), mode);
  return open(path.c_str(), O_RDONLY);
}

struct Verdict {
  int rc;
  bool regular;
  std::string detail;
};

Verdict check() {
  bool regular = false;
  const char* detail = nullptr;
  const int rc = qm_cli_stdin_check(&regular, &detail);
  // A null detail becomes an empty string, so accepted rows can be compared with "" like any other
  // text.
  return {rc, regular, detail ? detail : ""};
}

const char* kNotOwnerOnly = "stdin file is not owner-only (chmod 0600 it, owned by the running user)";
const char* kNeither = "stdin is neither a regular file nor a pipe";

TEST(CliStdinGuard, KindsOfInput) {
  qmtest::TempDir dir;
  struct Case {
    const char* name;
    std::function<int()> make;  // a descriptor for standard input, -1 to skip the case
    int rc;
    bool regular;
    std::string detail;
  } cases[] = {
      {"terminal",
       [] {
         int master = -1, slave = -1;
         if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
         // The static holds the master after the lambda returns; a further call would close the
         // previous one first, so no more than one stays open.
         static int keep = -1;
         if (keep >= 0) close(keep);
         keep = master;  // the slave stays a terminal while its master is open
         return slave;
       },
       4, false, "stdin is a terminal; pipe or redirect the URL/batch list instead of typing it"},
      {"/dev/null", [] { return open("/dev/null", O_RDONLY); }, 4, false, kNeither},
      {"directory", [&] { return open(dir.path().c_str(), O_RDONLY | O_DIRECTORY); }, 4, false, kNeither},
      {"socket",
       [] {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
         close(sv[1]);
         return sv[0];
       },
       4, false, kNeither},
      {"pipe",
       [] {
         int p[2];
         if (pipe(p) != 0) return -1;
         // With the writer gone the pipe is empty and at its end, yet it is still accepted: the
         // check judges the kind of input, not its content.
         close(p[1]);
         return p[0];
       },
       0, false, ""},
      {"fifo",
       [&] {
         const std::string f = dir / "fifo";
         mkfifo(f.c_str(), 0600);
         // Without O_NONBLOCK this open would block for ever, since nobody opens the fifo for
         // writing.
         return open(f.c_str(), O_RDONLY | O_NONBLOCK);
       },
       0, false, ""},
      {"file 0600", [&] { return open_file(dir / "own", "https://a/b\n", 0600); }, 0, true, ""},
      {"file 0644", [&] { return open_file(dir / "wide", "https://a/b\n", 0644); }, 4, false, kNotOwnerOnly},
      {"file 0400", [&] { return open_file(dir / "ro", "https://a/b\n", 0400); }, 4, false, kNotOwnerOnly},
      {"file 4600", [&] { return open_file(dir / "suid", "https://a/b\n", 04600); }, 4, false, kNotOwnerOnly},
      {"file of another user",
       [&] {
         if (!qmtest::is_root()) return -1;
         const int fd = open_file(dir / "other", "https://a/b\n", 0600);
         // The mode stays 0600, so the owner is the only thing left to refuse. Giving a file away
         // needs root, hence the test above.
         if (fchown(fd, 65534, 65534) != 0) return -1;
         return fd;
       },
       4, false, kNotOwnerOnly},
      {"file with an ACL",
       [&] {
         const std::string f = dir / "acl";
         const int fd = open_file(f, "https://a/b\n", 0600);
         // A named entry with no rights keeps the mode at 0600; only the ACL tells.
         auto r = qmtest::run({qmtest::which("setfacl"), "-m", "u:nobody:---", f});
         struct stat st;
         // Confirms the premise of the case: setfacl worked and the mode bits still read exactly
         // 0600, so a refusal can't come from the mode.
         if (r.status != 0 || fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0600) return -1;
         return fd;
       },
       4, false, "stdin file has an ACL; remove it, chmod 0600 alone is not enough"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.make();
    // A descriptor that could not be made fails the test, but the remaining cases still run.
    if (fd < 0) {
      ADD_FAILURE() << "could not prepare " << c.name;
      continue;
    }
    // Lives for one iteration, so the original standard input is back before the next case makes
    // its descriptor.
    StdinAs in(fd);
    const Verdict v = check();
    EXPECT_EQ(v.rc, c.rc);
    EXPECT_EQ(v.detail, c.detail);
    // `regular` is compared for accepted input only; the false in the refused rows is not checked.
    if (c.rc == 0) { EXPECT_EQ(v.regular, c.regular); }
  }
}

TEST(CliStdinGuard, AclThatCannotBeReadIsRefused) {
  qmtest::TempDir dir;
  StdinAs in(open_file(dir / "f", "x", 0600));
  static qm_platform_acl failing{[](int) {
    errno = EIO;
    return -1;
  }};
  qm_platform_set_acl(&failing);
  const Verdict v = check();
  // Taken out before the expectations, so the failing reader is in place for this one check and no
  // later test meets it.
  qm_platform_set_acl(nullptr);
  EXPECT_EQ(v.rc, 4);
  EXPECT_EQ(v.detail, "could not read the stdin file's ACL");
}

// A version-1 session supplies the deadline of the read.
struct Session {
  qm_foreground_session* s = nullptr;
  explicit Session(uint32_t timeout_ms) {
    qm_foreground_config c{};
    c.schema_version = 1;
    c.timeout_ms = timeout_ms;
    c.max_range_count = 65536;
    memcpy(c.interface, "lo", 3);
    c.selected_generation = 1;
    c.max_object_bytes = 100;
    c.body_budget_bytes = c.path_body_budget_bytes = 100;
    // A constructor can't use ASSERT_EQ, which returns from the function, so a failed open is
    // recorded and the test carries on.
    EXPECT_EQ(qm_foreground_open(&c, &s), 0);
  }
  ~Session() { qm_foreground_close(&s); }
};

struct Read {
  int rc;
  std::string url;
};

Read read_from_file(const std::string& data) {
  qmtest::TempDir dir;
  StdinAs in(open_file(dir / "u", data, 0600));
  Session s(60000);
  char url[8193];
  // The non-zero fill leaves no accidental terminator: the string built below is right only if the
  // reader wrote its own NUL.
  memset(url, 0x55, sizeof url);
  const int rc = qm_cli_read_url(s.s, nullptr, -1, url);
  return {rc, rc == 0 ? std::string(url) : std::string()};
}

TEST(CliReadUrl, ContentRules) {
  // The longest URL accepted; with its NUL it fills the 8193-byte buffer. The line ending doesn't
  // count: 8192 bytes plus "\r\n" is 8194 bytes of input and passes, while 8193 bytes of URL are
  // refused.
  const std::string max(8192, 'u');
  struct Case {
    std::string input;
    int rc;
    std::string url;
  } cases[] = {
      {"https://h/f\r\n", 0, "https://h/f"},
      {"https://h/f\n", 0, "https://h/f"},
      {"https://h/f", 0, "https://h/f"},
      {"https://h/f\n\n", 2, ""},  // only one line feed is removed
      {"https://h/f\r", 2, ""},    // a carriage return alone stays and is refused
      {"", 2, ""},
      {"\n", 2, ""},
      {"\r\n", 2, ""},
      {"https://h/a b\n", 2, ""},
      {"https://h/\x7f\n", 2, ""},
      {"https://h/\x01\n", 2, ""},
      {"https://h/\xc3\xa9\n", 0, "https://h/\xc3\xa9"},  // bytes above 0x7f pass
      {max + "\r\n", 0, max},
      {max + "u", 2, ""},
      {std::string(100000, 'u'), 2, ""},  // refused once the buffer is full
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    const Read r = read_from_file(c.input);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.url, c.url);
  }
}

TEST(CliReadUrl, RefusedInputIsNotRead) {
  qmtest::TempDir dir;
  StdinAs in(open_file(dir / "u", "https://h/f\n", 0644));
  Session s(60000);
  char url[8193] = {};
  EXPECT_EQ(qm_cli_read_url(s.s, nullptr, -1, url), 4);
  EXPECT_EQ(url[0], 0);
  // The same 0644 file is still on standard input, so getting 2 and not 4 shows that a missing
  // session takes precedence over refused input.
  EXPECT_EQ(qm_cli_read_url(nullptr, nullptr, -1, url), 2);
}

TEST(CliReadUrl, PipeAndFifoAreReadToTheirEnd) {
  {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    StdinAs in(p[0]);
    std::thread writer([w = p[1]] {
      // Delivered in pieces: the reader keeps polling until the end of input.
      (void)!write(w, "https://h/", 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)!write(w, "piped\n", 6);
      // This close is what ends the input; with the write end left open the reader would wait on
      // until its deadline.
      close(w);
    });
    Session s(60000);
    char url[8193];
    EXPECT_EQ(qm_cli_read_url(s.s, nullptr, -1, url), 0);
    writer.join();
    EXPECT_STREQ(url, "https://h/piped");
  }
  qmtest::TempDir dir;
  const std::string f = dir / "fifo";
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  // Opening a fifo blocks until the other side opens too, so the writer needs a thread of its own.
  std::thread writer([&] {
    const int w = open(f.c_str(), O_WRONLY);
    (void)!write(w, "https://h/fifo\n", 15);
    close(w);
  });
  const int r = open(f.c_str(), O_RDONLY);
  // Joined before the read: the 15 bytes wait in the fifo while `r` is open, and the reader then
  // finds data followed at once by the end.
  writer.join();
  StdinAs in(r);
  Session s(60000);
  char url[8193];
  EXPECT_EQ(qm_cli_read_url(s.s, nullptr, -1, url), 0);
  EXPECT_STREQ(url, "https://h/fifo");
}

TEST(CliReadUrl, SilentPipeEndsAtTheDeadline) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The write end p[1] stays open and unused until the test's last line, so the reader sees
  // neither data nor an end of input.
  StdinAs in(p[0]);
  const auto t0 = std::chrono::steady_clock::now();  // the deadline counts from the open
  Session s(300);
  char url[8193];
  EXPECT_EQ(qm_cli_read_url(s.s, nullptr, -1, url), 9);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // A loose upper bound, to tolerate a slow machine; the exact side is the 300 ms minimum.
  EXPECT_LT(waited, std::chrono::seconds(30));
  close(p[1]);
}

TEST(CliReadUrl, SignalWakesTheReaderAtOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  StdinAs in(p[0]);
  // An hour's deadline, so a return within the 30 seconds allowed below can only be due to the
  // signal.
  Session s(3600000);
  qm_cli_signals sig;
  qm_cli_cancelled = 0;
  ASSERT_TRUE(qm_cli_signals_begin(&sig));
  EXPECT_EQ(qm_cli_wake_write, sig.write_fd);
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(getpid(), SIGINT);
  });
  char url[8193];
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = qm_cli_read_url(s.s, &qm_cli_cancelled, sig.read_fd, url);
  // Must come before the handlers are removed: if the read returned early, a SIGINT sent after
  // that could kill the test process.
  killer.join();
  qm_cli_signals_end(&sig);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(rc, 130);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(qm_cli_wake_write, -1);
  // The previous action is back: a SIGINT now would not reach `cancel`.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, qm::cli::cancel);
  // The flag is global to the process; left set, it would look like a stop to later code that
  // reads it.
  qm_cli_cancelled = 0;
  close(p[1]);
}

}  // namespace
