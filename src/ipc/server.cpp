// The server pass: accepting, reading and ingesting frames, the handler, the reply cache,
// output queues, subscriptions and their resync.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "ipc/ipc_internal.h"

using namespace qm_ipc_detail;

namespace {

void free_node(qm_ipc_node* n) { free(n); }

// Moves the last client into the freed slot, so client order is not kept; a loop that closes
// clients must run from the high index to the low.
void close_client(qm_ipc_server* s, uint64_t index) {
  qm_ipc__client_free(s->clients[index]);
  s->clients[index] = s->clients[s->client_count - 1];
  s->clients[s->client_count - 1] = nullptr;
  --s->client_count;
}

// Setting closing stops further parsing in qm_ipc__ingest, while write_client still flushes the
// queue before the client is closed.
void error_frame(qm_ipc_server* s, qm_ipc_client* c, uint64_t request_id) {
  ++s->stats.protocol_errors;
  // An error frame that does not fit is dropped; the client closes all the same.
  qm_ipc__enqueue_frame(s, c, QM_IPC_ERROR, request_id, QM_IPC_STATUS_PROTOCOL_ERROR, nullptr, 0,
                        false);
  c->closing = 1;
}

// Matches on the id alone; slots with a null frame are empty. The result points into the client's
// cache and holds only until that slot is reused.
const qm_ipc_cached_reply* cached(const qm_ipc_client* c, uint64_t request_id) {
  for (const auto& e : c->cache)
    if (e.frame && e.request_id == request_id) return &e;
  return nullptr;
}

void build_frame(uint8_t* out, uint16_t type, uint64_t request_id, uint32_t status,
                 const uint8_t* payload, uint64_t length) {
  qm_ipc_header h{QM_IPC_VERSION, type, static_cast<uint32_t>(length), request_id, 0, status};
  qm_ipc_encode_header(out, &h);
  if (length) memcpy(out + QM_IPC_HEADER_BYTES, payload, length);
}

// Handles one request frame; false when its reply does not fit the queue.
bool answer(qm_ipc_server* s, qm_ipc_client* c, const qm_ipc_header& h, const uint8_t* payload,
            uint64_t received_ms) {
  if (const qm_ipc_cached_reply* hit = cached(c, h.request_id)) {
    ++s->stats.replayed;
    if (qm_ipc__enqueue(s, c, hit->frame, hit->length, false)) return true;
    ++s->stats.queue_overflows;
    return false;
  }
  uint32_t status;
  uint64_t out_length = 0;
  // The deadline counts from the read that completed the frame, and 0 means none. With received_ms
  // 1000 and deadline_ms 50 the handler still runs at 1050, and the request expires at 1051.
  if (h.deadline_ms != 0 && qm_ipc_now_ms() > received_ms + h.deadline_ms) {
    ++s->stats.expired;
    status = QM_IPC_STATUS_EXPIRED;
  } else {
    // qm_ipc_server_peer_uid reports this value, so it is set just around the handler call and is
    // -1 at other times.
    s->handling_uid = c->peer_uid;
    status = s->config.handler(s->config.ctx, payload, h.length, s->scratch, &out_length);
    s->handling_uid = -1;
    ++s->stats.handled;
    if (out_length > QM_IPC_MAX_PAYLOAD) {
      out_length = 0;
      status = QM_IPC_STATUS_FAILED;
    }
  }
  uint64_t frame_length = QM_IPC_HEADER_BYTES + out_length;
  uint8_t* frame = static_cast<uint8_t*>(malloc(frame_length));
  bool queued = false;
  if (frame) {
    build_frame(frame, QM_IPC_REPLY, h.request_id, status, s->scratch, out_length);
    // An expired request never reached the handler, so it is not cached and a retry under the same
    // id can still run.
    if (status != QM_IPC_STATUS_EXPIRED) {
      qm_ipc_cached_reply& slot = c->cache[c->cache_next];
      free(slot.frame);
      // The slot is emptied before the copy is allocated: if malloc fails, cached skips the slot
      // instead of finding a freed frame.
      slot = {h.request_id, 0, nullptr};
      if (uint8_t* copy = static_cast<uint8_t*>(malloc(frame_length))) {
        memcpy(copy, frame, frame_length);
        slot.frame = copy;
        slot.length = frame_length;
      }
      c->cache_next = (c->cache_next + 1) % QM_IPC_CACHE_SLOTS;
    }
    queued = qm_ipc__enqueue(s, c, frame, frame_length, false);
    free(frame);
  }
  if (!queued) ++s->stats.queue_overflows;
  return queued;
}

// Accepts until accept4 fails, so listen_fd has to be non-blocking or the loop would stall the
// whole server pass.
void accept_clients(qm_ipc_server* s) {
  for (;;) {
    int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection stays pending when descriptors or memory run out, so poll would wake at
      // once over and over; accepting pauses until accept_resume_ms.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        s->accept_resume_ms = qm_ipc_now_ms() + QM_IPC_ACCEPT_PAUSE_MS;
      return;
    }
    const int64_t uid = peer_uid(fd);
    // Compared as signed 64-bit values, so a uid of -1 can never equal an effective uid.
    if (uid != static_cast<int64_t>(geteuid())) {
      close(fd);
      ++s->stats.rejected_peer;
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      close(fd);
      continue;
    }
    if (s->client_count >= s->config.max_clients) {
      uint8_t frame[QM_IPC_HEADER_BYTES];
      build_frame(frame, QM_IPC_ERROR, 0, QM_IPC_STATUS_SERVER_FULL, nullptr, 0);
      ssize_t ignored = send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      close(fd);
      ++s->stats.rejected_full;
      continue;
    }
    qm_ipc_client* c = qm_ipc__client_new(fd);
    if (!c) {
      close(fd);
      continue;
    }
    c->peer_uid = uid;
    s->clients[s->client_count++] = c;
    ++s->stats.accepted;
  }
}

// Reads what the client sent; false when the client must be closed now.
bool read_client(qm_ipc_server* s, qm_ipc_client* c) {
  for (;;) {
    // Bytes are read straight onto the end of input, which lets qm_ipc__ingest skip its move. A
    // room of zero must be caught first, since a zero-length read returns 0 just like end of
    // stream.
    uint64_t room = qm_ipc__ingest_room(c);
    if (room == 0) return false;
    uint8_t* at = c->input + c->input_length;
    ssize_t n = read(c->fd, at, room);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (!qm_ipc__ingest(s, c, at, static_cast<uint64_t>(n), qm_ipc_now_ms()))
      return c->closing != 0;
    if (c->closing) return true;
  }
}

// Writes queued bytes; false when the client must be closed now.
bool write_client(qm_ipc_server* s, qm_ipc_client* c) {
  qm_ipc__resync(s, c);
  while (c->head) {
    qm_ipc_node* n = c->head;
    uint64_t left = n->length - n->sent;
    ssize_t w = send(c->fd, n->bytes() + n->sent, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) return errno == EAGAIN || errno == EINTR;
    if (w == 0) return true;
    // This may free n, so the test below relies on left, taken earlier.
    qm_ipc__sent(c, static_cast<uint64_t>(w));
    if (static_cast<uint64_t>(w) < left) return true;
  }
  // An empty queue ends a closing client, which is how its error frame goes out before the close.
  return !c->closing;
}

}  // namespace

qm_ipc_server* qm_ipc__server_alloc(const qm_ipc_config* config) {
  qm_ipc_server* s = static_cast<qm_ipc_server*>(calloc(1, sizeof(qm_ipc_server)));
  if (!s) return nullptr;
  s->config = *config;
  s->listen_fd = -1;
  s->lock_fd = -1;
  s->dir_fd = -1;
  s->handling_uid = -1;
  s->clients = static_cast<qm_ipc_client**>(calloc(config->max_clients, sizeof(qm_ipc_client*)));
  s->scratch = static_cast<uint8_t*>(malloc(QM_IPC_MAX_PAYLOAD));
  if (!s->clients || !s->scratch) {
    qm_ipc__server_free(s);
    return nullptr;
  }
  return s;
}

// Frees just the arrays and the server: connected clients and open descriptors must be released by
// the caller beforehand. Accepts a half-built server from qm_ipc__server_alloc.
void qm_ipc__server_free(qm_ipc_server* s) {
  if (!s) return;
  free(s->clients);
  free(s->scratch);
  free(s);
}

// Takes over fd only on success; on null the caller still has to close it.
qm_ipc_client* qm_ipc__client_new(int fd) {
  qm_ipc_client* c = static_cast<qm_ipc_client*>(calloc(1, sizeof(qm_ipc_client)));
  if (c) {
    c->fd = fd;
    c->peer_uid = -1;
  }
  return c;
}

void qm_ipc__client_free(qm_ipc_client* c) {
  if (!c) return;
  if (c->fd >= 0) close(c->fd);
  while (qm_ipc_node* n = c->head) {
    c->head = n->next;
    free_node(n);
  }
  for (auto& e : c->cache) free(e.frame);
  free(c);
}

namespace {

// Appends a node of `length` bytes for the caller to fill; null when over the queue limit or
// out of memory.
uint8_t* append_node(qm_ipc_server* s, qm_ipc_client* c, uint64_t length, bool event) {
  // queued_bytes counts unsent bytes. With a limit of 1000 and 900 queued, 100 more fit and 101 do
  // not.
  if (c->queued_bytes + length > s->config.max_queue_bytes) return nullptr;
  qm_ipc_node* n = static_cast<qm_ipc_node*>(malloc(sizeof(qm_ipc_node) + length));
  if (!n) return nullptr;
  n->next = nullptr;
  n->length = length;
  n->sent = 0;
  n->event = event ? 1 : 0;
  if (c->tail)
    c->tail->next = n;
  else
    c->head = n;
  c->tail = n;
  c->queued_bytes += length;
  return n->bytes();
}

}  // namespace

bool qm_ipc__enqueue(qm_ipc_server* s, qm_ipc_client* c, const uint8_t* bytes, uint64_t length,
                     bool event) {
  uint8_t* at = append_node(s, c, length, event);
  if (at && length) memcpy(at, bytes, length);
  return at != nullptr;
}

bool qm_ipc__enqueue_frame(qm_ipc_server* s, qm_ipc_client* c, uint16_t type, uint64_t request_id,
                           uint32_t status, const uint8_t* payload, uint64_t length, bool event) {
  uint8_t* at = append_node(s, c, QM_IPC_HEADER_BYTES + length, event);
  if (at) build_frame(at, type, request_id, status, payload, length);
  return at != nullptr;
}

uint64_t qm_ipc__ingest_room(const qm_ipc_client* c) { return sizeof c->input - c->input_length; }

// Appends the bytes, handles the complete frames and moves the remainder to the front of input.
// False means the client must be closed at once, without flushing its queue.
bool qm_ipc__ingest(qm_ipc_server* s, qm_ipc_client* c, const uint8_t* bytes, uint64_t count,
                    uint64_t received_ms) {
  if (count > qm_ipc__ingest_room(c)) return false;
  uint8_t* end = c->input + c->input_length;
  if (bytes != end) memmove(end, bytes, count);
  if (c->input_length == 0) c->first_byte_ms = received_ms;
  c->input_length += count;

  uint64_t pos = 0;
  bool consumed = false, ok = true;
  while (ok && !c->closing && c->input_length - pos >= QM_IPC_HEADER_BYTES) {
    qm_ipc_header h{};
    if (!qm_ipc_decode_header(c->input + pos, &h)) {
      error_frame(s, c, 0);
      break;
    }
    if (c->input_length - pos < QM_IPC_HEADER_BYTES + static_cast<uint64_t>(h.length)) break;
    const uint8_t* payload = c->input + pos + QM_IPC_HEADER_BYTES;
    pos += QM_IPC_HEADER_BYTES + h.length;
    consumed = true;
    switch (h.type) {
      case QM_IPC_SUBSCRIBE:
        c->subscribed = 1;
        c->resync_pending = 1;
        break;
      case QM_IPC_REQUEST:
        // Id 0 is kept for frames that answer no request, such as events and resets.
        if (h.request_id == 0)
          error_frame(s, c, 0);
        else
          ok = answer(s, c, h, payload, received_ms);
        break;
      default:  // frames only a server sends
        error_frame(s, c, h.request_id);
        break;
    }
  }
  if (!ok) return false;
  if (c->closing) {
    // Dropping leftover input keeps qm_ipc__frame_expired from closing the client before its error
    // frame is sent.
    c->input_length = 0;
    return true;
  }
  if (pos) memmove(c->input, c->input + pos, c->input_length - pos);
  c->input_length -= pos;
  // Only an incomplete frame was held before this call, so whatever follows a consumed frame
  // arrived just now and gets a full time-out.
  if (consumed) c->first_byte_ms = received_ms;
  // A buffer still full here holds an incomplete frame that can never be completed.
  return c->input_length != sizeof c->input;
}

void qm_ipc__resync(qm_ipc_server* s, qm_ipc_client* c) {
  if (!c->subscribed || !c->resync_pending) return;
  // append_node keeps queued_bytes at or below the limit, so the subtraction cannot wrap.
  if (s->config.max_queue_bytes - c->queued_bytes < QM_IPC_RESYNC_ROOM) return;
  uint64_t length = 0;
  if (s->config.snapshot) s->config.snapshot(s->config.ctx, s->scratch, &length);
  if (length > QM_IPC_MAX_PAYLOAD) length = 0;
  if (!qm_ipc__enqueue_frame(s, c, QM_IPC_RESET, 0, 0, nullptr, 0, true)) return;
  // A failed snapshot leaves the reset queued; the whole resync is tried again later.
  if (!qm_ipc__enqueue_frame(s, c, QM_IPC_EVENT, 0, 0, s->scratch, length, true)) return;
  // Cleared only after both frames are queued; until then qm_ipc_server_publish skips this client,
  // so no event can slip ahead of the snapshot.
  c->resync_pending = 0;
  ++s->stats.resyncs;
}

// Spreads count over the queue from its head. With nodes of 10 and 20 unsent bytes, a count of 15
// frees the first, marks 5 sent in the second and lowers queued_bytes from 30 to 15.
void qm_ipc__sent(qm_ipc_client* c, uint64_t count) {
  while (count && c->head) {
    qm_ipc_node* n = c->head;
    uint64_t take = n->length - n->sent < count ? n->length - n->sent : count;
    n->sent += take;
    count -= take;
    c->queued_bytes -= take;
    if (n->sent == n->length) {
      c->head = n->next;
      // Otherwise append_node would link the next node to a freed one.
      if (!c->head) c->tail = nullptr;
      free_node(n);
    }
  }
}

// Gives the smaller of the two waits, where a negative timeout_ms means no limit: (-1, 500) gives
// 500 and (100, 500) gives 100.
int qm_ipc__wait_bound(int timeout_ms, uint64_t bound_ms) {
  if (bound_ms > static_cast<uint64_t>(INT32_MAX)) bound_ms = INT32_MAX;
  int bound = static_cast<int>(bound_ms);
  return timeout_ms < 0 || bound < timeout_ms ? bound : timeout_ms;
}

bool qm_ipc__frame_expired(const qm_ipc_server* s, const qm_ipc_client* c, uint64_t now_ms) {
  return c->input_length > 0 && now_ms > c->first_byte_ms + s->config.frame_timeout_ms;
}

qm_ipc_error qm_ipc_server_poll(qm_ipc_server* s, int timeout_ms) {
  if (!s) return QM_IPC_INVALID;
  uint64_t now = qm_ipc_now_ms();
  std::array<pollfd, 1 + QM_IPC_MAX_CLIENTS> fds;
  bool accepting = s->accept_resume_ms <= now;
  if (!accepting) timeout_ms = qm_ipc__wait_bound(timeout_ms, s->accept_resume_ms - now);
  // poll ignores a negative fd, so client i stays at fds[i + 1] even while accepting is paused.
  fds[0] = {accepting ? s->listen_fd : -1, POLLIN, 0};
  uint64_t polled = s->client_count;
  for (uint64_t i = 0; i < polled; ++i) {
    qm_ipc_client* c = s->clients[i];
    if (c->input_length) {
      // The extra 1 matches the strict comparison in qm_ipc__frame_expired; waking one millisecond
      // sooner would find nothing expired.
      uint64_t due = c->first_byte_ms + s->config.frame_timeout_ms + 1;
      timeout_ms = qm_ipc__wait_bound(timeout_ms, due > now ? due - now : 0);
    }
    short events = c->closing ? 0 : POLLIN;
    if (c->head || c->resync_pending) events |= POLLOUT;
    fds[i + 1] = {c->fd, events, 0};
  }
  int n = poll(fds.data(), polled + 1, timeout_ms);
  if (n < 0) {
    if (errno != EINTR) return QM_IPC_SYSTEM;
    for (uint64_t i = 0; i <= polled; ++i) fds[i].revents = 0;
  }
  if (accepting && (fds[0].revents & POLLIN)) accept_clients(s);

  // Runs downwards because close_client fills the gap from the end. Clients accepted above have no
  // fds entry and wait for the next pass.
  for (uint64_t k = polled; k >= 1; --k) {
    uint64_t index = k - 1;
    if (index >= s->client_count || s->clients[index]->fd != fds[k].fd) continue;
    qm_ipc_client* c = s->clients[index];
    if ((fds[k].revents & (POLLIN | POLLERR | POLLHUP)) && !c->closing && !read_client(s, c)) {
      close_client(s, index);
      continue;
    }
    if (qm_ipc__frame_expired(s, c, qm_ipc_now_ms())) {
      ++s->stats.frame_timeouts;
      close_client(s, index);
      continue;
    }
    // POLLOUT is not tested: the send does not block, and replies made by read_client just now can
    // leave in this same pass.
    if ((c->head || c->resync_pending || c->closing) && !write_client(s, c)) close_client(s, index);
  }
  return QM_IPC_OK;
}

void qm_ipc_server_publish(qm_ipc_server* s, const void* payload, uint64_t length) {
  if (!s || length > QM_IPC_MAX_PAYLOAD || (length && !payload)) return;
  for (uint64_t i = 0; i < s->client_count; ++i) {
    qm_ipc_client* c = s->clients[i];
    // The coming snapshot stands in for events published meanwhile.
    if (!c->subscribed || c->resync_pending) continue;
    if (qm_ipc__enqueue_frame(s, c, QM_IPC_EVENT, 0, 0, static_cast<const uint8_t*>(payload),
                              length, true))
      continue;
    // Drop the events nothing of which went out yet; the subscriber is brought back by a
    // reset and a fresh snapshot.
    qm_ipc_node** link = &c->head;
    qm_ipc_node* last = nullptr;
    while (qm_ipc_node* n = *link) {
      // An event partly sent has to stay, or the client would take the next frame's header for the
      // rest of it; replies stay too.
      if (n->event && n->sent == 0) {
        *link = n->next;
        c->queued_bytes -= n->length;
        free_node(n);
      } else {
        last = n;
        link = &n->next;
      }
    }
    c->tail = last;
    c->resync_pending = 1;
    ++s->stats.publish_overflows;
  }
}

void qm_ipc_server_stats(const qm_ipc_server* s, qm_ipc_stats* stats) {
  if (s && stats) *stats = s->stats;
}

uint64_t qm_ipc_server_clients(const qm_ipc_server* s) { return s ? s->client_count : 0; }

int64_t qm_ipc_server_peer_uid(const qm_ipc_server* s) { return s ? s->handling_uid : -1; }
