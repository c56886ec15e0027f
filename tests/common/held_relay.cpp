/*
 * Relays TCP connections to a target from one background thread and limits how many of the
 * server's bytes get through. start() opens the listener in that thread and waits for the outcome;
 * serve() then polls until stop() sets `stop_`. A Pair buffers both directions, and new input from
 * a side is asked for only while its earlier bytes have been passed on. The test and the thread
 * share `allowance_`: at 0 the server's bytes stay in its socket.
 */
#include "common/held_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <vector>

namespace qmtest {
namespace {

constexpr size_t kPiece = 65536;

// One relayed connection: what each side sent that the other has not taken yet.
struct Pair {
  // The pair owns both descriptors, so erasing it closes the connection on both sides.
  int client = -1, server = -1;
  std::string up, down;  // client -> server, server -> client
  bool server_done = false;
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what it can of `pending`; false when the peer is gone.
bool flush(int fd, std::string* pending) {
  while (!pending->empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the whole
    // test.
    const ssize_t n = send(fd, pending->data(), pending->size(), MSG_NOSIGNAL);
    // A full socket is no failure: the rest stays in `pending`, and serve() polls for room.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    pending->erase(0, size_t(n));
  }
  return true;
}

int connect_to(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // Only after connect, which therefore blocks until it succeeds or fails and needs no handling of
  // a half-open state.
  nonblocking(fd);
  return fd;
}

}  // namespace

bool HeldRelay::start(const std::string& target_address, uint16_t target_port,
                      const std::string& listen_address, const std::string& netns) {
  // Carries the listener, or -1 on failure, from the thread back to start().
  std::promise<int> bound;
  auto listening = bound.get_future();
  thread_ = std::thread([this, &bound, target_address, target_port, listen_address, netns] {
    // The namespace is entered by this thread alone; its sockets stay in it.
    if (!netns.empty()) {
      const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      const bool in = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) close(ns);
      if (!in) {
        bound.set_value(-1);
        return;
      }
    }
    sockaddr_in sa{};
    // The port stays 0, so the kernel picks a free one, which getsockname reads back.
    sa.sin_family = AF_INET;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof sa;
    if (fd < 0 || inet_pton(AF_INET, listen_address.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd >= 0) close(fd);
      bound.set_value(-1);
      return;
    }
    nonblocking(fd);
    // Stored before the promise is fulfilled, so that via() has the port once start() returns.
    port_ = ntohs(sa.sin_port);
    bound.set_value(fd);
    serve(fd, target_address, target_port);
  });
  if (listening.get() < 0) {
    thread_.join();
    return false;
  }
  return true;
}

void HeldRelay::stop() {
  // The loop sees this within about 20 ms, the poll timeout, when it is idle.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string HeldRelay::via(const std::string& url) const {
  const size_t host = url.find("://") + 3;
  const size_t colon = url.find(':', host);
  const size_t path = url.find('/', host);
  return url.substr(0, colon) + ":" + std::to_string(port_) + url.substr(path);
}

bool HeldRelay::wait_held(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (allowance_ != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void HeldRelay::serve(int listener, std::string target, uint16_t target_port) {
  std::vector<std::unique_ptr<Pair>> pairs;
  char buf[kPiece];
  while (!stop_) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (auto& p : pairs) {
      // With the allowance spent, the server is not polled for input, so its data waits in the
      // kernel.
      const bool may_read_server = !p->server_done && p->down.empty() && allowance_ != 0;
      fds.push_back({p->client, short((p->up.empty() ? POLLIN : 0) | (p->down.empty() ? 0 : POLLOUT)), 0});
      fds.push_back({p->server, short((may_read_server ? POLLIN : 0) | (p->up.empty() ? 0 : POLLOUT)), 0});
    }
    // The timeout lets the loop notice `stop_` and a changed allowance, as neither wakes poll.
    if (poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        auto p = std::make_unique<Pair>();
        p->client = c;
        p->server = connect_to(target, target_port);
        // Counted even when the target cannot be reached; the pair is then destroyed, which closes
        // the client.
        ++connections_;
        if (p->server >= 0) pairs.push_back(std::move(p));
      }
    }
    // Pair i has its client at 1 + 2i and its server at 2 + 2i in `fds`. A pair accepted in this
    // round has no entries yet and waits for the next one.
    for (size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
      Pair& p = *pairs[i];
      const short cr = fds[1 + 2 * i].revents, sr = fds[2 + 2 * i].revents;
      bool gone = false;
      // The client: a request to pass on, or gone (killed, say): then so is the connection.
      if (cr & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(p.client, buf, sizeof buf, 0);
        if (n > 0) p.up.append(buf, size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
      }
      // The server: as much as the allowance lets through.
      if (!gone && (sr & (POLLIN | POLLHUP | POLLERR)) && !p.server_done && p.down.empty()) {
        const uint64_t left = allowance_;
        // With 100 bytes left, at most 100 are read, even though the buffer holds 65536.
        const size_t want = left < sizeof buf ? size_t(left) : sizeof buf;
        if (want > 0) {
          const ssize_t n = recv(p.server, buf, want, 0);
          if (n > 0) {
            p.down.append(buf, size_t(n));
            passed_ += uint64_t(n);
            // Spent while the test may release or set another hold: those always win.
            uint64_t cur = allowance_;
            // Subtracts only from the value just seen and retries when the test has changed it
            // meanwhile. 300 less 100 read leaves 200, a hold smaller than the read ends at 0, and
            // kUnlimited stays as it is.
            while (cur != kUnlimited &&
                   !allowance_.compare_exchange_weak(
                       cur, cur > uint64_t(n) ? cur - uint64_t(n) : 0)) {
            }
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            p.server_done = true;
          }
        }
      }
      if (!gone) gone = !flush(p.server, &p.up) || !flush(p.client, &p.down);
      // After the server has closed, the connection lives on until the client has taken the
      // buffered bytes.
      if (p.server_done && p.down.empty()) gone = true;
      if (gone) {
        pairs.erase(pairs.begin() + long(i));
        // The descriptors of the pairs after it moved by two places in `fds`.
        fds.erase(fds.begin() + long(1 + 2 * i), fds.begin() + long(3 + 2 * i));
        // The next pair now sits at i. For i = 0 the unsigned value wraps, and the loop's ++i
        // brings it back to 0.
        --i;
      }
    }
  }
  pairs.clear();
  close(listener);
}

}  // namespace qmtest
