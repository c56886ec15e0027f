// The host's exchanges with the controller, against a scripted peer on the controller's
// socket: the exact verb, text, request id and deadline it sends, and the JSON it makes of
// each kind of answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "ipc/ipc.h"
#include "nativehost/nativehost.h"

namespace {

// Runs the host's request handler inside the test process and checks both sides of each exchange.
// A test points QM_RUNTIME_DIR at a temporary folder, starts a thread there that plays the
// controller, hands over a JSON request and compares the JSON that comes back. What the peer
// received is read after its thread has been joined. Peers in one folder share a socket path, so
// one must be gone before the next is made.
struct Seen {
  qm_ipc_header header{};
  std::string payload;
};

// Answers every request on "<dir>/controller.sock" with the bytes `answer` makes of it; an
// empty answer closes the connection without a reply.
class ScriptedController {
 public:
  using Answer = std::function<std::string(const Seen&)>;
  ScriptedController(const std::string& dir, Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/controller.sock", dir.c_str());
    path_ = addr.sun_path;
    bool ok = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listener_, 8) == 0;
    EXPECT_TRUE(ok);
    // The thread starts last, when the socket is already listening, so a client that connects
    // right after construction waits in the backlog and is not refused.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedController() {
    // The thread must end before the descriptor it polls is closed. The file has to go too: bind
    // fails on a path that exists, and the table tests make a new peer in the same folder for each
    // case.
    seen();
    close(listener_);
    unlink(path_.c_str());
  }
  // Stops serving; what the peer received.
  std::vector<Seen> seen() {
    stop_ = true;
    // serve() appends to seen_ without a lock, so it is read only after this join. The destructor
    // calls seen() again after a test has, hence the joinable() check.
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      Seen s;
      std::string buf(65536, '\0');
      if (qm_ipc_recv(fd, 2000, &s.header, buf.data(), buf.size()) == QM_IPC_OK) {
        // buf keeps its full 65,536 bytes whatever arrives, so the payload is cut to the length
        // given in the header.
        s.payload = buf.substr(0, s.header.length);
        std::string out = answer_(s);
        seen_.push_back(s);
        if (!out.empty()) {
          ssize_t ignored = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          (void)ignored;
        }
      }
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }
  Answer answer_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Seen> seen_;
  std::string path_;
};

// Joins an encoded header and the text, whose size goes into the header: 12 for "ok 7 started".
// Tests pass another id or status to make a frame the host has to reject.
std::string reply_frame(uint64_t id, const std::string& text, uint32_t status = 0,
                        uint16_t type = QM_IPC_REPLY) {
  qm_ipc_header h{1, type, static_cast<uint32_t>(text.size()), id, 0, status};
  uint8_t raw[QM_IPC_HEADER_BYTES];
  qm_ipc_encode_header(raw, &h);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw) + text;
}

// The controller's answer to every request is `text` (in a proper reply frame).
ScriptedController::Answer says(const std::string& text) {
  // The text is captured by value because the function runs later, on the peer's thread. The
  // request's id is echoed, since a reply under another id counts as a controller error.
  return [text](const Seen& s) { return reply_frame(s.header.request_id, text); };
}

class HostController : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("QM_RUNTIME_DIR");
    had_ = old != nullptr;
    // Copied because a later setenv may invalidate the pointer from getenv. had_ tells an unset
    // variable from an empty one, so that TearDown can restore either.
    if (old) saved_ = old;
    setenv("QM_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("QM_RUNTIME_DIR", saved_.c_str(), 1);
    else unsetenv("QM_RUNTIME_DIR");
  }
  // Calls the handler directly, without frames or a child process. The returned count sets the
  // length of the result, so 0 becomes an empty string; a small capacity provokes replies that do
  // not fit.
  static std::string handle(const std::string& request, size_t capacity = QM_NM_MAX_REPLY) {
    std::vector<char> reply(capacity);
    size_t n = qm_nm_handle(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                            reply.data(), reply.size());
    return std::string(reply.data(), n);
  }
  qmtest::TempDir dir;
  bool had_ = false;
  std::string saved_;
};

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
const std::string kDownload =
    R"({"v":1,"id":"one","type":"download","uri":"https://127.0.0.1/d/f.bin"})";

TEST_F(HostController, RequestIdIsFnv1aOfTheBrowserId) {
  EXPECT_EQ(qm_nm_request_id("one"), 4044999173930542849ull);
  EXPECT_EQ(qm_nm_request_id(""), 0x14650fb0739d0383ull);
}

TEST_F(HostController, LinksAndAnswers) {
  const std::string head = R"({"v":1,"id":"one","ok":true,"type":"download")";
  // A request that was understood gets ok true even if nothing was started; accepted carries the
  // outcome. In the reason "Not-Ok9" the characters N, hyphen, O and 9 become underscores, which
  // gives "_ot__k_". The text "ok 7 started" counts for nothing when the frame's status or request
  // id is wrong.
  struct Case {
    const char* name;
    ScriptedController::Answer answer;
    std::string reply;
  } cases[] = {
      {"started", says("ok 7 started"), head + R"(,"accepted":true,"job":7,"duplicate":false})"},
      {"duplicate", says("ok 7 duplicate"), head + R"(,"accepted":true,"job":7,"duplicate":true})"},
      {"busy", says("err busy"), head + R"(,"accepted":false,"reason":"busy"})"},
      {"odd reason word cleaned", says("err Not-Ok9"), head + R"(,"accepted":false,"reason":"_ot__k_"})"},
      {"job number 0", says("ok 0 started"), head + R"(,"accepted":false,"reason":"controller_error"})"},
      {"malformed", says("yes"), head + R"(,"accepted":false,"reason":"controller_error"})"},
      {"status not ok",
       [](const Seen& s) { return reply_frame(s.header.request_id, "ok 7 started", QM_IPC_STATUS_FAILED); },
       head + R"(,"accepted":false,"reason":"controller_error"})"},
      {"reply to another request",
       [](const Seen& s) { return reply_frame(s.header.request_id + 1, "ok 7 started"); },
       head + R"(,"accepted":false,"reason":"controller_error"})"},
      {"no reply", [](const Seen&) { return std::string(); },
       head + R"(,"accepted":false,"reason":"controller_error"})"},
  };
  for (const Case& c : cases) {
    ScriptedController ctl(dir.path(), c.answer);
    EXPECT_EQ(handle(kDownload), c.reply) << c.name;
    std::vector<Seen> seen = ctl.seen();
    // One request is expected even from the case where the peer hangs up without a reply, so the
    // host must not try again. The assertion also guards the seen[0] reads below.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].header.type, QM_IPC_REQUEST);
    EXPECT_EQ(seen[0].header.request_id, 4044999173930542849ull);
    EXPECT_EQ(seen[0].header.deadline_ms, 5000u);
    EXPECT_EQ(seen[0].payload, "download.add\nhttps://127.0.0.1/d/f.bin");
  }
}

TEST_F(HostController, EachRequestBecomesItsVerb) {
  // Links go out under the hash of the browser's id, while pause, resume and jobs use request id
  // 1. A magnet is forwarded unchanged although the reply shows its name decoded, "My+File" as "My
  // File". If a pause of job 5 is answered with "ok 6 paused", the reply still names job 5, with
  // state "unknown".
  struct Case {
    std::string request;
    std::string answer;
    std::string payload;
    uint64_t request_id;
    std::string reply;
  } cases[] = {
      {R"({"v":1,"id":"t-1","type":"torrent_url","uri":"https://h/x/a.torrent"})", "ok 3 started",
       "torrent.add\nhttps://h/x/a.torrent", qm_nm_request_id("t-1"),
       R"({"v":1,"id":"t-1","ok":true,"type":"torrent_url","accepted":true,"job":3,"duplicate":false})"},
      {R"({"v":1,"id":"m","type":"magnet","uri":"magnet:?xt=urn:btih:)" + kHash +
           R"(&dn=My+File&tr=http://t1.example/a&tr=udp://t2.example:80"})",
       "ok 4 duplicate",
       "torrent.add\nmagnet:?xt=urn:btih:" + kHash + "&dn=My+File&tr=http://t1.example/a&tr=udp://t2.example:80",
       qm_nm_request_id("m"),
       R"({"v":1,"id":"m","ok":true,"type":"magnet","infohash":")" + kHash +
           R"(","name":"My File","trackers":2,"accepted":true,"job":4,"duplicate":true})"},
      {R"({"v":1,"id":"m","type":"magnet","uri":"magnet:?xt=urn:btih:)" + kHash + R"("})", "err busy",
       "torrent.add\nmagnet:?xt=urn:btih:" + kHash, qm_nm_request_id("m"),
       R"({"v":1,"id":"m","ok":true,"type":"magnet","infohash":")" + kHash +
           R"(","name":"","trackers":0,"accepted":false,"reason":"busy"})"},
      {R"({"v":1,"id":"p","type":"pause","job":5})", "ok 5 pausing", "job.pause\n5", 1,
       R"({"v":1,"id":"p","ok":true,"type":"pause","accepted":true,"job":5,"state":"pausing"})"},
      {R"({"v":1,"id":"p","type":"pause","job":5})", "ok 6 paused", "job.pause\n5", 1,
       R"({"v":1,"id":"p","ok":true,"type":"pause","accepted":true,"job":5,"state":"unknown"})"},
      {R"({"v":1,"id":"p","type":"pause","job":5})", "err not_running", "job.pause\n5", 1,
       R"({"v":1,"id":"p","ok":true,"type":"pause","accepted":false,"reason":"not_running"})"},
      {R"({"v":1,"id":"r","type":"resume","job":999999999})", "ok 999999999 resumed",
       "job.resume\n999999999", 1,
       R"({"v":1,"id":"r","ok":true,"type":"resume","accepted":true,"job":999999999,"state":"resumed"})"},
      {R"({"v":1,"id":"j","type":"jobs"})", "ok\n", "jobs.list\n-", 1,
       R"({"v":1,"id":"j","ok":true,"type":"jobs","accepted":true,"jobs":[]})"},
      {R"({"v":1,"id":"j","type":"jobs"})", "err busy", "jobs.list\n-", 1,
       R"({"v":1,"id":"j","ok":true,"type":"jobs","accepted":false,"reason":"busy"})"},
  };
  for (const Case& c : cases) {
    ScriptedController ctl(dir.path(), says(c.answer));
    EXPECT_EQ(handle(c.request), c.reply) << c.request;
    std::vector<Seen> seen = ctl.seen();
    ASSERT_EQ(seen.size(), 1u) << c.request;
    EXPECT_EQ(seen[0].payload, c.payload);
    EXPECT_EQ(seen[0].header.request_id, c.request_id) << c.request;
    EXPECT_EQ(seen[0].header.deadline_ms, 5000u);
  }
}

TEST_F(HostController, JobListKeepsWellFormedLinesUpTo32) {
  // A line holds job, kind, state, bytes, total and name, separated by spaces. The first three
  // lines are dropped without using up any of the 32 places: jobs 1 to 32 appear in the reply and
  // job 33 does not.
  std::string list = "ok\n";
  list += "0 d running 1 2 zero\n";            // job number 0
  list += "9 x running 1 2 badkind\n";         // kind
  list += "9 d running 1 2\n";                 // five fields
  list += "1 d run-ning 10 0 -\n";             // state and name cleaned
  list += "2 t done 5 5 my\"file/..name\n";
  for (int i = 3; i <= 33; ++i) list += std::to_string(i) + " d queued 0 100 n" + std::to_string(i) + "\n";
  list += "40 d running 1 2 nolinefeed";
  ScriptedController ctl(dir.path(), says(list));
  // Byte counts are expected as strings, job numbers as numbers. In job 2's name the quote and the
  // slash become underscores while the dots stay; the name "-" becomes empty.
  std::string want = R"({"v":1,"id":"j","ok":true,"type":"jobs","accepted":true,"jobs":[)";
  want += R"({"job":1,"kind":"download","state":"run_ning","bytes":"10","total":"0","name":""})";
  want += R"(,{"job":2,"kind":"torrent","state":"done","bytes":"5","total":"5","name":"my_file_..name"})";
  for (int i = 3; i <= 32; ++i)
    want += R"(,{"job":)" + std::to_string(i) +
            R"(,"kind":"download","state":"queued","bytes":"0","total":"100","name":"n)" +
            std::to_string(i) + R"("})";
  want += "]}";
  EXPECT_EQ(handle(R"({"v":1,"id":"j","type":"jobs"})"), want);
}

// Both cases must give app_not_running, as opposed to the controller_error reported when a peer
// takes the connection but does not answer properly.
TEST_F(HostController, NoController) {
  // The folder exists but nobody listens; then the folder itself is missing.
  EXPECT_EQ(handle(kDownload),
            R"({"v":1,"id":"one","ok":true,"type":"download","accepted":false,"reason":"app_not_running"})");
  setenv("QM_RUNTIME_DIR", (dir / "missing").c_str(), 1);
  EXPECT_EQ(handle(R"({"v":1,"id":"p","type":"pause","job":5})"),
            R"({"v":1,"id":"p","ok":true,"type":"pause","accepted":false,"reason":"app_not_running"})");
}

// The same peer serves both list requests, one connection after the other. The failure reply is 53
// bytes long, so it fits in 150 but not in 12 or 40, where the handler returns nothing.
TEST_F(HostController, ReplyThatDoesNotFit) {
  ScriptedController ctl(dir.path(), says("ok\n1 d running 1 2 " + std::string(95, 'n') + "\n"));
  std::string full = handle(R"({"v":1,"id":"j","type":"jobs"})");
  ASSERT_GT(full.size(), 150u);
  EXPECT_EQ(handle(R"({"v":1,"id":"j","type":"jobs"})", 150),
            R"({"v":1,"id":"j","ok":false,"error":"reply_too_large"})");
  // Too small for any failure reply.
  EXPECT_EQ(handle(R"({"v":1,"id":"j","type":"ping"})", 12), "");
  EXPECT_EQ(handle(R"({"v":1,"id":"j","type":"ping"})", 40), "");
}

}  // namespace
