/*
 * Gives one window per installation an endpoint that later starts can talk to. open() either takes
 * the endpoint or asks its holder to show itself, retrying while the holder starts or ends. After
 * that, serve() polls on its own thread, where handle() parses a request and ask() posts the
 * answer to the main queue and waits for it. The order is open(), serve(), stop_answering(),
 * close(); the atomics stop_ and closing let a waiting request end early.
 */
#include "app/window_channel.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "handoff/handoff.h"
#include "ipc/ipc.h"

namespace {

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void nap_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a nap interrupted by a signal resumes instead
  // of starting over.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::string err(const char* word) { return std::string("err ") + word; }

}  // namespace

// Shared ownership lets a task still in the queue use this record after the channel is gone. A
// strong queue pointer here would form a cycle: queue, task, record, queue.
struct WindowChannel::Shared {
  std::atomic<bool> closing{false};
  std::weak_ptr<MainQueue> queue;  // weak: its tasks hold this record
  Answer answer;
};

WindowChannel::~WindowChannel() { close(); }

WindowChannel::Start WindowChannel::open(const std::string& prefix, FILE* log) {
  char dir[1024];
  char name[32];
  const qm::unique_fd held = qm_handoff_dir_held(dir, sizeof dir);
  fputs(qm_handoff_dir_note_of("quaymarten-gui").c_str(), log);
  if (!held || !qm_handoff_window_endpoint(prefix.c_str(), name, sizeof name)) {
    const std::string why = qm_handoff_dir_why();
    fprintf(log, "quaymarten-gui: no runtime folder for this window's endpoint%s%s\n",
            why.empty() ? "" : ": ", why.c_str());
    return Start::unavailable;
  }
  qm_ipc_config cfg;
  qm_ipc_defaults(&cfg);
  cfg.handler = handle;
  cfg.ctx = this;
  // Both bounds count from here, not from the latest reply, so a holder that turns from silent to
  // closing gets no fresh allowance.
  const uint64_t begin = now_ms();
  for (;;) {
    qm_ipc_server* server = nullptr;
    const qm_ipc_error rc = qm_ipc_server_open_at(held.get(), dir, name, &cfg, &server);
    if (rc == QM_IPC_OK) {
      server_ = server;
      shared_ = std::make_shared<Shared>();
      return Start::owner;
    }
    if (rc != QM_IPC_RUNNING) {
      fprintf(log, "quaymarten-gui: cannot open %s/%s.sock (%d); a second start will not find "
                   "this window\n", dir, name, int(rc));
      return Start::unavailable;
    }
    // Another window of this installation holds it: that one is shown instead.
    char reply[QM_HANDOFF_REPLY_BYTES];
    // The extra 3000 ms lets the holder's own "not answering" reply, due after answer_ms, arrive
    // before this request gives up: 8000 ms against 5000 by default. A controller error counts as
    // no answer and is retried.
    const bool answered =
        qm_handoff_window_request(dir, prefix.c_str(), QM_HANDOFF_WINDOW_SHOW,
                                  bounds_.answer_ms + 3000, reply, sizeof reply) &&
        reply != err(QM_HANDOFF_CONTROLLER_ERROR);
    const bool closing = answered && reply == err(QM_HANDOFF_WINDOW_CLOSING);
    // Any other reply proves that a window is there, so this start yields to it even when the
    // reply is not "ok shown"; that case is just logged.
    if (answered && !closing) {
      if (strcmp(reply, "ok shown") != 0)
        fprintf(log, "quaymarten-gui: the running window answered \"%s\"\n", reply);
      return Start::other_window;
    }
    // One that is starting is not reachable for a moment; one that is ending lets go soon.
    if (now_ms() - begin >= (closing ? bounds_.closing_ms : bounds_.silent_ms)) {
      fprintf(log, "quaymarten-gui: another window of this installation holds %s/%s.lock and "
                   "does not answer\n", dir, name);
      return Start::other_silent;
    }
    nap_ms(100);
  }
}

void WindowChannel::serve(std::shared_ptr<MainQueue> queue, Answer answer) {
  // Does nothing unless open() returned owner, or when already serving. The queue and answer are
  // stored before the thread starts, so it reads them without a lock.
  if (!server_ || thread_.joinable()) return;
  shared_->queue = std::move(queue);
  shared_->answer = std::move(answer);
  thread_ = std::thread([this] {
    while (!stop_.load())
      if (qm_ipc_server_poll(server_, 100) != QM_IPC_OK) break;
  });
}

void WindowChannel::stop_answering() {
  if (shared_) shared_->closing.store(true);
}

void WindowChannel::close() {
  // The flags go up before the join: ask() checks them about every 100 ms, so a request waiting
  // for the main thread does not hold the join for all of answer_ms. The server is closed after
  // the join because the thread polls it.
  stop_answering();
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  qm_ipc_server_close(server_);
  server_ = nullptr;
}

uint32_t WindowChannel::handle(void* ctx, const uint8_t* payload, uint64_t length, uint8_t* out,
                               uint64_t* out_length) {
  auto* self = static_cast<WindowChannel*>(ctx);
  const char* text = reinterpret_cast<const char*>(payload);
  const void* nl = memchr(payload, '\n', size_t(length));
  // The verb is what precedes the first line feed; the rest is ignored. A payload without one
  // gives an empty verb and so a bad request.
  const std::string verb =
      nl ? std::string(text, size_t(static_cast<const char*>(nl) - text)) : std::string();
  const std::string reply =
      verb == QM_HANDOFF_WINDOW_SHOW ? self->ask(verb) : err(QM_HANDOFF_BAD_REQUEST);
  const size_t n = std::min(reply.size(), size_t(QM_HANDOFF_REPLY_BYTES - 1));
  memcpy(out, reply.data(), n);
  *out_length = n;
  return QM_IPC_STATUS_OK;
}

// Runs the answer on the main thread and waits for it, within the bound: a main thread held up
// (a modal alert) must not hold up the asking process for longer.
std::string WindowChannel::ask(const std::string& verb) {
  std::shared_ptr<Shared> shared = shared_;
  if (shared->closing.load()) return err(QM_HANDOFF_WINDOW_CLOSING);
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string reply;
  };
  // Shared with the task, which may run after this call has timed out and returned; its late reply
  // then lands in a record nobody reads.
  auto pending = std::make_shared<Pending>();
  std::shared_ptr<MainQueue> queue = shared->queue.lock();
  if (!queue) return err(QM_HANDOFF_WINDOW_CLOSING);
  queue->post([shared, pending, verb] {
    // Closing is checked again because the task may have sat in the queue meanwhile. The answer
    // runs before the lock is taken, so a slow one cannot keep the waiter from reaching its
    // deadline.
    std::string reply =
        shared->closing.load() ? err(QM_HANDOFF_WINDOW_CLOSING) : shared->answer(verb);
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->reply = std::move(reply);
    pending->done = true;
    pending->cv.notify_all();
  });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bounds_.answer_ms);
  std::unique_lock<std::mutex> lock(pending->mu);
  while (!pending->done) {
    if (stop_.load() || shared->closing.load()) return err(QM_HANDOFF_WINDOW_CLOSING);
    if (std::chrono::steady_clock::now() >= deadline) return err(QM_HANDOFF_WINDOW_NOT_ANSWERING);
    // Short waits, because setting stop_ or closing does not notify this condition variable.
    pending->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  return pending->reply;
}

std::string qm_window_answer(const std::string& verb, const std::function<void()>& show) {
  if (verb == QM_HANDOFF_WINDOW_SHOW) {
    show();
    // open() in the second start compares with this exact text, so both must change together.
    return "ok shown";
  }
  return err(QM_HANDOFF_BAD_REQUEST);
}
