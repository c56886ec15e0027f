// Local IPC: framed requests, replies and events between processes of one user over a private
// Unix-domain stream socket.
//
// A server owns one endpoint "<dir>/<name>.sock" beside "<dir>/<name>.lock" (held under an
// exclusive lock while it serves) in a directory that must be the user's own with mode 0700.
// Both ends compare the peer's user id with their own effective user id (a server may also
// accept root). The server is driven by repeated qm_ipc_server_poll calls from one thread; its
// handler runs inside the poll.
//
// Every frame is a 28-byte big-endian header ("QMI1", version, type, length, request id,
// deadline, status) followed by at most 65,536 bytes of payload.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint32_t QM_IPC_HEADER_BYTES = 28;
inline constexpr uint32_t QM_IPC_MAX_PAYLOAD = 65536;
inline constexpr uint32_t QM_IPC_MAX_FRAME = QM_IPC_HEADER_BYTES + QM_IPC_MAX_PAYLOAD;  // 65,564
inline constexpr uint16_t QM_IPC_VERSION = 1;
// Longest socket path ("<dir>/<name>.sock") that fits sun_path on every platform we serve.
inline constexpr size_t QM_IPC_SOCKET_PATH_MAX = 103;
inline constexpr size_t QM_IPC_LOCK_PATH_MAX = 255;
// Longest endpoint name: the socket is reached as "/proc/self/fd/<folder>/<name>.sock".
inline constexpr size_t QM_IPC_NAME_MAX = 64;

// Frame types.
enum qm_ipc_frame_type : uint16_t {
  QM_IPC_REQUEST = 1,    // client: a request for the handler
  QM_IPC_REPLY = 2,      // server: the answer to the request with the same id
  QM_IPC_SUBSCRIBE = 3,  // client: events from now on (payload ignored)
  QM_IPC_EVENT = 4,      // server: a published event or a snapshot; id 0
  QM_IPC_RESET = 5,      // server: events were lost, a snapshot follows; id 0, no payload
  QM_IPC_ERROR = 6,      // server: protocol failure or refused connection; no payload
};

// Status of a reply or error frame. A handler may return any other value; it is passed on.
enum qm_ipc_status : uint32_t {
  QM_IPC_STATUS_OK = 0,
  QM_IPC_STATUS_PROTOCOL_ERROR = 1,
  QM_IPC_STATUS_EXPIRED = 2,
  QM_IPC_STATUS_SERVER_FULL = 3,
  QM_IPC_STATUS_FAILED = 4,
};

// Result of every library call that can fail.
enum qm_ipc_error : int32_t {
  QM_IPC_OK = 0,
  QM_IPC_INVALID = 1,     // bad arguments, endpoint name, or a path that does not fit
  QM_IPC_DIRECTORY = 2,   // the directory cannot be opened or is not private
  QM_IPC_RUNNING = 3,     // another server holds the endpoint's lock
  QM_IPC_UNTRUSTED = 4,   // lock file or socket not the user's own, a symbolic link, or refused
  QM_IPC_SYSTEM = 5,      // a system call failed
  QM_IPC_NO_MEMORY = 6,
  QM_IPC_PEER = 7,        // the peer runs under another user id
  QM_IPC_BAD_FRAME = 8,   // invalid header, or the payload does not fit
  QM_IPC_TIMED_OUT = 9,
  QM_IPC_CLOSED = 10,     // the peer closed the connection
};

// The decoded header in host order (the magic is not stored).
struct qm_ipc_header {
  uint16_t version;
  uint16_t type;
  uint32_t length;
  uint64_t request_id;
  uint32_t deadline_ms;  // requests: how long the request may wait before it is handled; 0 none
  uint32_t status;       // replies and error frames
};

// Handles one request. `out` is the server's 65,536-byte buffer; `*out_length` is 0 on entry
// and receives the reply payload length. The returned status goes into the reply.
typedef uint32_t (*qm_ipc_handler_fn)(void* ctx, const uint8_t* payload, uint64_t payload_length,
                                      uint8_t* out, uint64_t* out_length);
// Writes the payload of the snapshot event that follows a reset (same buffer rules).
typedef void (*qm_ipc_snapshot_fn)(void* ctx, uint8_t* out, uint64_t* out_length);

struct qm_ipc_config {
  uint64_t max_clients;       // 1 to 1,024; default 16
  uint64_t max_queue_bytes;   // per client, at least 65,592 (two largest frames); default 262,144
  uint32_t frame_timeout_ms;  // a partial frame older than this closes the client; default 5,000
  qm_ipc_handler_fn handler;  // required
  qm_ipc_snapshot_fn snapshot;
  void* ctx;                  // passed to both callbacks
};

// Every counter starts at zero, so a set of expected counts names only those it expects.
struct qm_ipc_stats {
  uint64_t accepted = 0;           // clients added to the table
  uint64_t rejected_peer = 0;      // closed because the peer's user id differs
  uint64_t rejected_full = 0;      // refused with server_full
  uint64_t protocol_errors = 0;    // error frames queued for protocol violations
  uint64_t frame_timeouts = 0;     // closed because a partial frame stayed too long
  uint64_t replayed = 0;           // requests answered from the reply cache
  uint64_t expired = 0;            // requests not handled because their deadline passed
  uint64_t queue_overflows = 0;    // replies that did not fit the output queue
  uint64_t resyncs = 0;            // reset-and-snapshot pairs queued
  uint64_t publish_overflows = 0;  // subscribers switched to resync by a full queue
  uint64_t handled = 0;            // handler calls
};
static_assert(sizeof(qm_ipc_stats) == 88);

struct qm_ipc_server;

// The millisecond clock of the whole library (monotonic by default). Tests replace it to run
// deadlines, frame time-outs and the accept pause in virtual time; set it before any endpoint
// is used.
extern uint64_t (*qm_ipc_now_ms)(void);

#ifdef QM_IPC_TEST_HOOKS
// Test builds only: when not -1, taken as every peer's user id instead of its credentials.
extern int64_t qm_ipc_test_peer_uid;
#endif

// Writes the 28 wire bytes of `header`, magic first. No checks.
void qm_ipc_encode_header(uint8_t out[QM_IPC_HEADER_BYTES], const qm_ipc_header* header);
// False at once (header untouched) when the magic differs; otherwise fills every field and
// returns true only for version 1, type 1 to 6 and length at most 65,536.
bool qm_ipc_decode_header(const uint8_t in[QM_IPC_HEADER_BYTES], qm_ipc_header* header);

void qm_ipc_defaults(qm_ipc_config* config);

// Creates the endpoint. The bind runs under umask 077, which is process-wide: open the
// endpoint before starting threads that create files. The folder is opened once (its last
// component no symbolic link) and held while the server lives: the lock, the socket and its
// removal all go through that descriptor, never through `dir` again.
qm_ipc_error qm_ipc_server_open(const char* dir, const char* name, const qm_ipc_config* config,
                                qm_ipc_server** server_out);
// The same in the folder `dir_fd` the caller holds (any descriptor of it, O_PATH will do; the
// server keeps a copy). `dir` is its path, which must still keep "<dir>/<name>.sock" within
// QM_IPC_SOCKET_PATH_MAX bytes so that the endpoint is the same on every platform.
qm_ipc_error qm_ipc_server_open_at(int dir_fd, const char* dir, const char* name,
                                   const qm_ipc_config* config, qm_ipc_server** server_out);
// One pass of accepting, reading, handling, writing and expiring; a negative time-out waits
// without limit. 0, QM_IPC_INVALID (null server) or QM_IPC_SYSTEM (poll failed).
qm_ipc_error qm_ipc_server_poll(qm_ipc_server* server, int timeout_ms);
// Queues an event frame to every subscriber; ignored for a null server or a payload above
// 65,536 bytes.
void qm_ipc_server_publish(qm_ipc_server* server, const void* payload, uint64_t length);
void qm_ipc_server_stats(const qm_ipc_server* server, qm_ipc_stats* stats);
uint64_t qm_ipc_server_clients(const qm_ipc_server* server);
// Inside the handler: the user id of the peer whose request it answers; -1 elsewhere.
int64_t qm_ipc_server_peer_uid(const qm_ipc_server* server);
// Closes every client, removes the socket file if it is still the one this server made,
// releases the lock (the lock file stays) and frees the server. Null is ignored.
void qm_ipc_server_close(qm_ipc_server* server);

// Connects to an endpoint; `*fd_out` receives a non-blocking connected socket, or -1.
qm_ipc_error qm_ipc_client_connect(const char* dir, const char* name, int* fd_out);
// The same for an endpoint of user `owner` (root reaching a user's window): the directory and
// the socket must be that user's, and so must the peer.
qm_ipc_error qm_ipc_client_connect_to(const char* dir, const char* name, uint32_t owner,
                                      int* fd_out);
// The same through the folder `dir_fd` the caller holds (at `dir`, for the path's length rule).
qm_ipc_error qm_ipc_client_connect_at(int dir_fd, const char* dir, const char* name,
                                      uint32_t owner, int* fd_out);
// Writes one frame (status 0) within `timeout_ms`.
qm_ipc_error qm_ipc_send(int fd, uint16_t type, uint64_t request_id, uint32_t deadline_ms,
                         const void* payload, uint64_t length, int timeout_ms);
// Reads one frame; `timeout_ms` covers header and payload together. A payload longer than
// `capacity` gives QM_IPC_BAD_FRAME without being read.
qm_ipc_error qm_ipc_recv(int fd, int timeout_ms, qm_ipc_header* header, void* buffer,
                         uint64_t capacity);
