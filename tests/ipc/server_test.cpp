// The server over real sockets in a private folder, pass by pass on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc_rig.h"

namespace ipctest {
namespace {

// Gives the tests their suite name; setup and helpers come from IpcRig.
class IpcServer : public IpcRig {};

// Swaps the first four bytes and keeps the other 24, so only the magic is wrong.
std::string bad_magic() { return "QMI2" + wire(1, 1, 0, "").substr(4); }
std::string long_header() {
  std::string w = wire(1, 1, 0, "");
  // Length sits big-endian in bytes 8 to 11: 0, 1, 0, 1 is 0x00010001, one above the largest
  // payload.
  w[8] = 0, w[9] = 1, w[10] = 0, w[11] = 1;  // length 65,537
  return w;
}

// One client writes, the server passes, the client reads what it got.
TEST_F(IpcServer, FramesAndReplies) {
  const Frame kProtocol0{QM_IPC_ERROR, 0, QM_IPC_STATUS_PROTOCOL_ERROR, ""};
  struct Case {
    const char* name;
    // Splitting a request over two entries makes the server see a partial frame first: 30 bytes
    // are the header and two letters of hello.
    std::vector<std::string> writes;  // each one followed by server passes
    // Each frame reads type, id, status, payload. In the expired case the slow request moves the
    // clock by 50 ms, past the 10 ms deadline of id 2, which gets status 2 without a handler call.
    // Sent again, it is handled as call 2 and answers 2:b. With a deadline of 50 ms the same delay
    // is still in time.
    std::vector<Frame> want;
    bool eof;
    qm_ipc_stats stats;  // besides `accepted` 1
  } cases[] = {
      {"bad magic", {bad_magic()}, {kProtocol0}, true, {.protocol_errors = 1}},
      {"length 65,537", {long_header()}, {kProtocol0}, true, {.protocol_errors = 1}},
      {"invalid header stops parsing",
       {bad_magic() + wire(1, 5, 0, "x")}, {kProtocol0}, true, {.protocol_errors = 1}},
      {"reply from a client", {wire(2, 9, 0, "r")}, {{6, 9, 1, ""}}, true, {.protocol_errors = 1}},
      {"event from a client", {wire(4, 10, 0, "")}, {{6, 10, 1, ""}}, true, {.protocol_errors = 1}},
      {"reset from a client", {wire(5, 11, 0, "")}, {{6, 11, 1, ""}}, true, {.protocol_errors = 1}},
      {"error from a client", {wire(6, 12, 0, "")}, {{6, 12, 1, ""}}, true, {.protocol_errors = 1}},
      {"request id 0", {wire(1, 0, 0, "a")}, {kProtocol0}, true, {.protocol_errors = 1}},
      {"frames before a violation are answered",
       {wire(1, 3, 0, "a") + wire(2, 4, 0, "") + wire(1, 5, 0, "b")},
       {{2, 3, 0, "1:a"}, {6, 4, 1, ""}}, true, {.protocol_errors = 1, .handled = 1}},
      {"request split over two reads", {wire(1, 7, 0, "hello").substr(0, 30), wire(1, 7, 0, "hello").substr(30)},
       {{2, 7, 0, "1:hello"}}, false, {.handled = 1}},
      {"handler status passes through", {wire(1, 8, 0, "fail")}, {{2, 8, 77, "1:fail"}}, false,
       {.handled = 1}},
      {"deadline 0 is always handled",
       {wire(1, 1, 0, "slow") + wire(1, 2, 0, "a")}, {{2, 1, 0, "1:slow"}, {2, 2, 0, "2:a"}}, false,
       {.handled = 2}},
      {"deadline passes behind an earlier frame, reply not cached",
       {wire(1, 1, 0, "slow") + wire(1, 2, 10, "b"), wire(1, 2, 10, "b")},
       {{2, 1, 0, "1:slow"}, {2, 2, 2, ""}, {2, 2, 0, "2:b"}}, false, {.expired = 1, .handled = 2}},
      {"deadline not yet passed", {wire(1, 1, 0, "slow") + wire(1, 2, 50, "b")},
       {{2, 1, 0, "1:slow"}, {2, 2, 0, "2:b"}}, false, {.handled = 2}},
      {"repeated id replays the cached reply, even past its deadline",
       {wire(1, 7, 10, "x"), wire(1, 8, 0, "slow") + wire(1, 7, 10, "y")},
       {{2, 7, 0, "1:x"}, {2, 8, 0, "2:slow"}, {2, 7, 0, "1:x"}}, false,
       {.replayed = 1, .handled = 2}},
      {"handler output above 65,536 bytes", {wire(1, 4, 0, "big")}, {{2, 4, 4, ""}}, false,
       {.handled = 1}},
      {"largest reply", {wire(1, 4, 0, "huge")}, {{2, 4, 0, std::string(65536, 'h')}}, false,
       {.handled = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset call counter makes the replies of each case count from 1 again.
    handler = {};
    ASSERT_EQ(open(defaults()), QM_IPC_OK);
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    std::string got;
    bool eof = false;
    for (const std::string& w : c.writes) {
      send_all(fd, w);
      pump();
      Drained d = drain(fd);
      got += d.bytes;
      eof = eof || d.eof;
    }
    std::string rest;
    EXPECT_EQ(split(got, &rest), c.want);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(eof, c.eof);
    qm_ipc_stats want = c.stats;
    want.accepted = 1;
    expect_stats(stats(), want);
    // After a violation the server has dropped the client; otherwise it is still connected.
    EXPECT_EQ(qm_ipc_server_clients(server), c.eof ? 0u : 1u);
    qm_ipc_server_close(server);
    server = nullptr;
  }
}

TEST_F(IpcServer, ErrorFrameIsExactly28Bytes) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  int fd = connect_client();
  send_all(fd, bad_magic());
  pump();
  Drained d = drain(fd);
  // A byte comparison also pins the fields that split drops, such as version and deadline.
  EXPECT_EQ(d.bytes, wire(QM_IPC_ERROR, 0, 0, "", QM_IPC_STATUS_PROTOCOL_ERROR));
  EXPECT_TRUE(d.eof);
}

TEST_F(IpcServer, ReplyCacheHoldsTheLast64Replies) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  int fd = connect_client();
  std::string burst;
  // 65 requests are one more than the cache holds, so the oldest reply is lost.
  for (uint64_t id = 1; id <= 65; ++id) burst += wire(1, id, 0, "q");
  send_all(fd, burst);
  pump();
  ASSERT_EQ(split(drain(fd).bytes).size(), 65u);
  // Id 1's slot went to id 65; id 2 is still cached.
  send_all(fd, wire(1, 2, 0, "again") + wire(1, 1, 0, "again"));
  pump();
  // 2:q is the stored answer to the first request, not a new one; id 1 reaches the handler as its
  // 66th call.
  std::vector<Frame> want = {{2, 2, 0, "2:q"}, {2, 1, 0, "66:again"}};
  EXPECT_EQ(split(drain(fd).bytes), want);
  expect_stats(stats(), {.accepted = 1, .replayed = 1, .handled = 66});
}

TEST_F(IpcServer, StalePartialFrameClosesClient) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  int fd = connect_client();
  // Ten bytes do not even complete the 28-byte header.
  send_all(fd, wire(1, 1, 0, "abc").substr(0, 10));
  pump();
  VirtualClock::now += 5000;  // exactly the frame time-out: still waiting
  pump();
  EXPECT_EQ(qm_ipc_server_clients(server), 1u);
  // At 5001 ms the limit is exceeded, and the client is closed without an error frame.
  VirtualClock::now += 1;
  pump();
  EXPECT_EQ(qm_ipc_server_clients(server), 0u);
  Drained d = drain(fd);
  EXPECT_EQ(d.bytes, "");
  EXPECT_TRUE(d.eof);
  expect_stats(stats(), {.accepted = 1, .frame_timeouts = 1});
}

TEST_F(IpcServer, CompletedFrameRestartsTheFrameClock) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  int fd = connect_client();
  std::string next = wire(1, 2, 0, "b");
  send_all(fd, next.substr(0, 5));
  pump();
  VirtualClock::now += 4000;
  // The first frame completes together with the start of the next one.
  send_all(fd, next.substr(5) + wire(1, 3, 0, "c").substr(0, 5));
  pump();
  // By now 8000 ms have passed since the first byte of id 2, but only 4000 since id 3 began. A
  // clock that kept running from the first byte would close the client here.
  VirtualClock::now += 4000;
  pump();
  EXPECT_EQ(qm_ipc_server_clients(server), 1u);
  expect_stats(stats(), {.accepted = 1, .handled = 1});
}

TEST_F(IpcServer, FullServerAnswersServerFullAndCloses) {
  qm_ipc_config c = defaults();
  c.max_clients = 1;
  ASSERT_EQ(open(c), QM_IPC_OK);
  int first = connect_client();
  // Connecting succeeds even at the limit; the refusal arrives as a frame, followed by the close.
  int second = connect_client();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Drained d = drain(second);
  EXPECT_EQ(d.bytes, wire(QM_IPC_ERROR, 0, 0, "", QM_IPC_STATUS_SERVER_FULL));
  EXPECT_TRUE(d.eof);
  send_all(first, wire(1, 1, 0, "still"));
  pump();
  EXPECT_EQ(split(drain(first).bytes), std::vector<Frame>({{2, 1, 0, "1:still"}}));
  expect_stats(stats(), {.accepted = 1, .rejected_full = 1, .handled = 1});
}

TEST_F(IpcServer, ReplyThatOverflowsTheQueueClosesClient) {
  qm_ipc_config c = defaults();
  // Room for one largest reply of 28 + 65536 = 65564 bytes and 28 more. Two such replies need
  // 131128, so the second cannot be queued.
  c.max_queue_bytes = 65592;
  ASSERT_EQ(open(c), QM_IPC_OK);
  int fd = connect_client();
  send_all(fd, wire(1, 1, 0, "huge") + wire(1, 2, 0, "huge"));
  pump();
  Drained d = drain(fd);
  // The first reply is lost as well: the client is closed before anything queued reaches it.
  EXPECT_EQ(d.bytes, "");
  EXPECT_TRUE(d.eof);
  expect_stats(stats(), {.accepted = 1, .queue_overflows = 1, .handled = 2});
}

TEST_F(IpcServer, SubscriberResyncsAfterOverflow) {
  qm_ipc_config c = defaults();
  c.max_queue_bytes = 65592;
  ASSERT_EQ(open(c), QM_IPC_OK);
  int fd = connect_client();
  int quiet = connect_client();  // not subscribed: gets no events
  send_all(fd, wire(QM_IPC_SUBSCRIBE, 0, 0, "ignored"));
  pump();
  EXPECT_EQ(split(drain(fd).bytes), std::vector<Frame>({{5, 0, 0, ""}, {4, 0, 0, "snap1"}}));

  std::string chunk(30000, 'e');
  // Each event takes 30028 bytes: two make 60056, and a third would make 90084, above the limit of
  // 65592.
  qm_ipc_server_publish(server, chunk.data(), chunk.size());
  qm_ipc_server_publish(server, chunk.data(), chunk.size());
  qm_ipc_server_publish(server, chunk.data(), chunk.size());  // does not fit
  qm_ipc_server_publish(server, "lost", 4);                   // resync pending: skipped
  pump();
  qm_ipc_server_publish(server, "new", 3);
  pump();
  // The overflow throws away the two queued chunks as well. The subscriber gets a reset and a
  // fresh snapshot in their place, and later events follow on from there.
  std::vector<Frame> want = {{5, 0, 0, ""}, {4, 0, 0, "snap2"}, {4, 0, 0, "new"}};
  EXPECT_EQ(split(drain(fd).bytes), want);
  Drained q = drain(quiet);
  EXPECT_EQ(q.bytes, "");
  EXPECT_FALSE(q.eof);
  // Subscribing counts as a resync too, hence 2; the skipped event adds no overflow.
  expect_stats(stats(), {.accepted = 2, .resyncs = 2, .publish_overflows = 1});
}

TEST_F(IpcServer, CloseRemovesOwnSocketButNeverTheLock) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  qm_ipc_server_close(server);
  server = nullptr;
  // Exactly one entry may remain: the lock file stays while the socket is gone.
  EXPECT_EQ(qmtest::dir_entries(dir.path()), std::set<std::string>({"ctl.lock"}));
}

}  // namespace
}  // namespace ipctest
