// Inside the IPC library: the server and client records and the steps of a server pass.
// Exposed only to the library's own files, its tests and its fuzz target.
#pragma once

#include <sys/types.h>

#include "ipc/ipc.h"

inline constexpr uint32_t QM_IPC_CACHE_SLOTS = 64;
// Room a resync needs: a reset frame and one largest event frame.
inline constexpr uint64_t QM_IPC_RESYNC_ROOM = 2 * QM_IPC_HEADER_BYTES + QM_IPC_MAX_PAYLOAD;
inline constexpr uint64_t QM_IPC_MAX_CLIENTS = 1024;
inline constexpr int QM_IPC_LISTEN_BACKLOG = 16;
inline constexpr uint64_t QM_IPC_ACCEPT_PAUSE_MS = 100;

// One queued output frame (or part of one). The bytes follow the node in the same allocation.
struct qm_ipc_node {
  qm_ipc_node* next;
  uint64_t length;
  uint64_t sent;  // bytes of this node already written
  uint8_t event;  // reset and event frames, which may be dropped on overflow
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct qm_ipc_cached_reply {
  uint64_t request_id;
  uint64_t length;
  uint8_t* frame;  // the complete reply frame, owned; null when empty
};

struct qm_ipc_client {
  int fd;
  int64_t peer_uid;
  uint8_t subscribed;
  uint8_t resync_pending;
  uint8_t closing;  // an error frame is queued: no more input, close once the queue is empty
  uint8_t input[QM_IPC_MAX_FRAME];
  uint64_t input_length;
  uint64_t first_byte_ms;  // when the oldest still buffered byte arrived
  qm_ipc_node* head;
  qm_ipc_node* tail;
  uint64_t queued_bytes;  // bytes in the queue not yet written
  qm_ipc_cached_reply cache[QM_IPC_CACHE_SLOTS];
  uint32_t cache_next;
};

struct qm_ipc_server {
  qm_ipc_config config;
  int listen_fd;
  int lock_fd;
  int dir_fd;        // the endpoint's folder, held: the lock and socket are reached through it
  char socket_name[QM_IPC_NAME_MAX + sizeof ".sock"];
  dev_t socket_dev;  // the socket file as created, so close never removes another's
  ino_t socket_ino;
  qm_ipc_client** clients;  // max_clients slots
  uint64_t client_count;
  qm_ipc_stats stats;
  uint8_t* scratch;  // handler and snapshot output, QM_IPC_MAX_PAYLOAD bytes
  uint64_t accept_resume_ms;  // no accepting before this time; 0 none
  int64_t handling_uid;       // the peer of the request the handler answers; -1 otherwise
};

bool qm_ipc__name_ok(const char* name);
// Allocates a server with a copy of `config` (no endpoint yet); null when out of memory.
qm_ipc_server* qm_ipc__server_alloc(const qm_ipc_config* config);
void qm_ipc__server_free(qm_ipc_server* server);
qm_ipc_client* qm_ipc__client_new(int fd);
// Closes the client's descriptor and frees its queue and cache.
void qm_ipc__client_free(qm_ipc_client* client);
// Appends raw bytes as one node; false when over the queue limit or out of memory.
bool qm_ipc__enqueue(qm_ipc_server* server, qm_ipc_client* client, const uint8_t* bytes,
                     uint64_t length, bool event);
bool qm_ipc__enqueue_frame(qm_ipc_server* server, qm_ipc_client* client, uint16_t type,
                           uint64_t request_id, uint32_t status, const uint8_t* payload,
                           uint64_t length, bool event);
// Consumes `count` received bytes (they may already sit at the free end of the input buffer);
// false when the client must be closed.
bool qm_ipc__ingest(qm_ipc_server* server, qm_ipc_client* client, const uint8_t* bytes,
                    uint64_t count, uint64_t received_ms);
uint64_t qm_ipc__ingest_room(const qm_ipc_client* client);
void qm_ipc__resync(qm_ipc_server* server, qm_ipc_client* client);
// Drops `count` written bytes from the head of the queue.
void qm_ipc__sent(qm_ipc_client* client, uint64_t count);
// Lowers `timeout_ms` (negative: none) to `bound_ms`.
int qm_ipc__wait_bound(int timeout_ms, uint64_t bound_ms);
bool qm_ipc__frame_expired(const qm_ipc_server* server, const qm_ipc_client* client,
                           uint64_t now_ms);

// Shared by the endpoint and transfer files.
namespace qm_ipc_detail {
// AF_UNIX stream socket with close-on-exec; -1 on failure.
int unix_socket();
// The peer's effective user id (the test override in test builds); -1 when unknown.
int64_t peer_uid(int fd);
// The open folder `dir_fd` is user `owner`'s directory with mode exactly 0700.
bool private_dir_ok(int dir_fd, uid_t owner);
// "<dir>/<name><suffix>" into out[cap]; false when it is empty or does not fit `max` bytes.
bool endpoint_path(char* out, size_t cap, size_t max, const char* dir, const char* name,
                   const char* suffix);
}  // namespace qm_ipc_detail
