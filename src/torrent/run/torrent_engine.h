// Internal records of one torrent run: the engine, its peer connections, the known-peer
// table and the pieces in progress, plus the steps the run's loop is made of. Only the
// torrent_*.cpp files of this module include it.
#pragma once

#include <poll.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "torrent/discovery/lsd.h"
#include "torrent/formats/bencode.h"
#include "torrent/formats/magnet.h"
#include "torrent/formats/merkle.h"
#include "torrent/formats/metainfo.h"
#include "torrent/mse/mse.h"
#include "torrent/mse/rc4.h"
#include "torrent/net/peer_address.h"
#include "torrent/store/hash_pool.h"
#include "torrent/store/store.h"
#include "torrent/torrent_run.h"

struct qm_utp;
struct qm_utp_socket;
struct qm_dht;

namespace qmt {

inline constexpr uint64_t kSecond = 1000000000ull;
inline constexpr uint32_t kBlock = 16384;
inline constexpr uint32_t kMaxPeers = 200;
inline constexpr uint32_t kKnownMax = 1024;
// One host (IP address, any port) holds at most this many known addresses learnt from the
// network, and this many connections that do not deliver (dialled or accepted; peers the caller
// named are still dialled): one machine's listeners cannot take the table or the slots from the
// rest, while several honest seeds behind one address (a NAT, a NAS, loopback) all serve.
inline constexpr uint32_t kKnownPerHost = 8;
inline constexpr uint32_t kConnectionsPerHost = 4;
// What a peer kept for us is counted over the last minute, in six buckets of ten seconds. Only
// what we asked for and kept counts: blocks we requested that passed their piece's check,
// metadata and piece hashes we requested (and, once the run seeds, blocks it took from us).
inline constexpr uint32_t kKeptBuckets = 6;
inline constexpr uint64_t kKeptBucket = 10 * kSecond;
// A peer that kept us at least this much over the last minute delivers: it keeps its slot and
// does not count against its host's connections.
inline constexpr uint64_t kDelivers = 1048576;
// While every slot is taken and known addresses wait, peers that do not deliver make room: those
// that kept us the least go first, a few every kTurnoverEvery (at most one for each address
// waiting), once they had kTurnoverGrace to show what they give. One turned over is dialled
// again only after kTurnoverGrace times the number of its turnovers, so that waiting addresses
// get their turn before it.
inline constexpr uint64_t kTurnoverGrace = 60 * kSecond;
inline constexpr uint64_t kTurnoverEvery = 10 * kSecond;
inline constexpr uint32_t kTurnoverMax = 4;
inline constexpr uint32_t kTurnoverBackoffMax = 10;  // turnovers counted for the back-off
// Hash requests of all peers together: answers of at most this many bytes and this many
// requests per second (each with a burst of one second's worth); beyond, a HASH REJECT. A
// crowd of requesters thus costs the run what one peer may ask.
inline constexpr uint64_t kHashAnswerBytesPerSecond = 1048576;
inline constexpr uint64_t kHashAnswersPerSecond = 128;
// A peer whose requests go unanswered this long is snubbed (asked for one block at a time, and
// for no second copies in endgame); one that never answered one, sooner.
inline constexpr uint64_t kSnubAfter = 20 * kSecond;
inline constexpr uint64_t kFirstBlockWithin = 10 * kSecond;
// Requests a peer gets before it sent a block we asked for.
inline constexpr uint32_t kFirstRequests = 4;
inline constexpr uint32_t kPartialMax = 256;
inline constexpr uint32_t kMaxRequests = 512;
// The peer's requests we hold, and the "reqq" we announce. As many as libtorrent allows:
// transmission asks for at most reqq blocks once a second, so 256 held it near 4 MiB/s.
inline constexpr uint32_t kMaxPeerRequests = 2000;
inline constexpr uint64_t kMaxPieces = 8388608;
inline constexpr uint64_t kBaseLimit = 1048576;      // frame and send-queue floor
inline constexpr uint64_t kReadPause = 262144;       // stop reading while this much output waits
inline constexpr uint32_t kMaxRoutes = 10;
inline constexpr size_t kDatagramMax = 4096;         // the DHT's datagram limit; uTP's are smaller

// The caller's stop byte may be set from another thread at any time: read it atomically.
inline bool cancel_set(const volatile uint8_t* cancel) {
  return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE);
}

struct known_peer {
  qm_peer_address address;
  uint8_t failures;
  uint8_t connected;
  uint8_t banned;
  uint8_t use_utp;
  uint8_t utp_fallback;
  uint8_t tcp_fallback;
  uint8_t plain_fallback;
  uint8_t metadata_blamed;
  uint64_t next_attempt_at;
  uint8_t v2_swarm;  // found only in the swarm of the truncated v2 hash: dial with that hash
  uint8_t named;     // the caller named it: dialled whatever else its host holds
  uint8_t turnovers; // times its connection was closed to make room (turn_over_peers)
};

struct block_request {
  uint32_t piece;
  uint32_t offset;
  uint32_t length;
  uint64_t at;
};

// Values of partial_piece::received.
inline constexpr uint8_t kBlockMissing = 0;
inline constexpr uint8_t kBlockWritten = 1;   // a peer's bytes were written to the store
inline constexpr uint8_t kBlockPadding = 2;   // wholly padding: zeros, never asked for

// What the senders of a piece's failed copies sent: a digest of every block each wrote. Kept
// only for a piece whose failed copy came from several peers, until a copy passes its check.
using block_digest = std::array<uint8_t, 20>;
struct sent_block {
  uint32_t block;
  uint32_t serial;
  block_digest digest;
};
struct fail_record {
  std::vector<sent_block> sent;
};
inline constexpr uint32_t kFailRecordsMax = 32;     // pieces with a record at once
inline constexpr uint32_t kFailEntriesPerBlock = 4;  // entries of a record, per block of its piece

struct partial_piece {
  uint32_t piece;
  uint32_t block_count;
  uint32_t received_count;
  uint8_t* requested;
  uint8_t* received;            // per block: kBlockMissing, kBlockWritten or kBlockPadding
  uint32_t* contributors;
  // Every block below this one is received or asked for: the request scan starts here, and
  // a slot with nothing left to ask is passed over at once.
  uint32_t first_open;
  uint8_t active;
  // Every block is in and the piece's check runs on a hashing thread: nothing of it is asked
  // for, written, served or counted until its result is taken.
  uint8_t hashing;
  // A copy from several senders failed its check: what each sent (owned; null otherwise).
  // Meanwhile one peer at a time, `sole` (0 until one asks), fills the slot.
  fail_record* failed;
  uint32_t sole;
  // A file of the piece changed under the run while the piece was checked: a mismatch is
  // nobody's fault.
  uint8_t local_damage;
};

// One outstanding request for block `b` of `pp` is gone (answered, cancelled or given back).
inline void unrequest_block(partial_piece& pp, uint32_t b) {
  if (pp.requested[b] > 0) pp.requested[b] -= 1;
  if (pp.requested[b] == 0 && b < pp.first_open) pp.first_open = b;
}

struct byte_buf {
  uint8_t* data = nullptr;
  uint64_t len = 0;  // end of held bytes
  uint64_t cap = 0;
  uint64_t pos = 0;  // consumed front
  uint64_t unread() const { return len - pos; }
};

// A peer connection's life: the transport connects, an encrypted stream is negotiated (MSE),
// the BitTorrent handshake is exchanged, messages flow, and the connection is torn down.
enum class peer_state : int32_t { connecting, encrypting, handshaking, active, closing };

struct peer {
  int32_t fd = -1;
  uint32_t serial = 0;
  int32_t path = -1;
  int32_t known = -1;
  peer_state state = peer_state::connecting;
  uint8_t incoming = 0;
  qm_utp_socket* utp = nullptr;
  qm_mse_ctx* mse = nullptr;
  qm_rc4_state rc4_out{};
  qm_rc4_state rc4_in{};
  uint8_t encrypted = 0;
  uint8_t plain_seen = 0;
  uint8_t try_mse = 0;
  uint8_t session_started = 0;
  uint8_t handshake_done = 0;
  uint8_t peer_dht = 0;
  uint8_t peer_v2 = 0;
  // Both handshakes set the fast-extension bit: every request gets a PIECE or a REJECT, HAVE ALL
  // and HAVE NONE may stand for the bitfield.
  uint8_t fast = 0;
  uint8_t v2_hash = 0;
  uint8_t hash_rejected = 0;
  qm_peer_address address{};
  uint16_t listen_port = 0;
  uint64_t hash_window_at = 0;
  uint32_t hash_window_count = 0;
  uint32_t hash_refused = 0;  // hash requests refused for coming too fast
  uint8_t pex_id = 0;
  uint64_t started_at = 0;
  uint64_t last_recv_at = 0;
  uint64_t last_send_at = 0;
  uint64_t last_piece_at = 0;
  // What the peer kept for us (kept_note), per bucket of kKeptBucket; `kept_bucket` is the
  // number (time / kKeptBucket) of the newest bucket. Keep-alives, claims and unasked answers
  // do not count.
  uint64_t kept[kKeptBuckets]{};
  uint64_t kept_bucket = 0;
  uint8_t turned_over = 0;  // closed to make room for a waiting address
  byte_buf in;
  byte_buf out;
  uint8_t am_choking = 1;
  uint8_t am_interested = 0;
  uint8_t peer_choking = 1;
  uint8_t peer_interested = 0;
  uint8_t peer_ext = 0;
  uint8_t snubbed = 0;
  uint8_t avail_counted = 0;
  uint8_t bitfield_received = 0;  // a BITFIELD message arrived (HAVE may have made `bitfield`)
  uint8_t have_all = 0;           // HAVE ALL before the piece count was known
  uint8_t too_many_pieces = 0;
  uint8_t redial_soon = 0;
  uint8_t metadata_id = 0;
  uint32_t metadata_size = 0;
  int32_t metadata_piece = -1;
  uint64_t metadata_retry_at = 0;
  uint64_t metadata_asked_at = 0;
  uint8_t metadata_blamed = 0;
  uint64_t pex_sent_at = 0, pex_received_at = 0;
  qm_peer_address* pex_last = nullptr;  // up to 200 addresses sent in our last PEX message
  uint32_t pex_last_count = 0;
  uint8_t* bitfield = nullptr;
  uint32_t bitfield_len = 0;
  uint32_t have_count = 0;
  block_request requests[kMaxRequests];
  uint32_t request_count = 0;
  uint32_t pipeline = 64;
  block_request peer_requests[kMaxPeerRequests];
  uint32_t peer_request_count = 0;
  uint64_t downloaded = 0, uploaded = 0;
  uint64_t round_downloaded = 0, round_uploaded = 0;
  uint64_t score = 0;
  uint64_t rate_bytes = 0, rate_at = 0;
  double rate = 0;
  uint32_t reqq = 250;
  uint8_t queue_full = 0;
  uint32_t strikes = 0;
  // Transfer accounting of the uTP stream, for the poll pass.
  uint8_t polled = 0;
  short revents = 0;
};

struct route {
  int32_t fd;
  int32_t family;
  int32_t path;
};

struct engine {
  qm_torrent_config config{};
  const volatile uint8_t* cancel = nullptr;
  qm_torrent_observer observer = nullptr;
  void* user = nullptr;
  qm_torrent_snapshot snapshot{};
  uint64_t last_emit_at = 0;
  uint64_t deadline = 0;
  uint8_t info_hash[20]{};
  uint8_t peer_id[20]{};
  uint16_t listen_port = 0;
  int32_t listen_fd = -1;
  uint8_t have_metainfo = 0;
  uint8_t* source_buf = nullptr;
  uint64_t source_len = 0;
  qm_benc meta_parser{};
  qm_metainfo meta{};
  qm_tstore store{};
  uint8_t parsed = 0, meta_valid = 0, store_open = 0;
  // Checks pieces of `store` off the loop's thread; stopped and joined before the store closes.
  std::unique_ptr<hash_pool> hashes;
  // Checks of the pieces completed in this pass, handed to `hashes` together at its end.
  qm_tstore_check checks[kPartialMax]{};
  uint32_t check_count = 0;
  uint8_t has_padding = 0;  // the torrent has padding files (hybrids and aligned v1 torrents)
  qm_peer_address ban_list[64]{};
  uint32_t ban_count = 0, ban_next = 0;
  uint16_t* availability = nullptr;
  int32_t* partial_of = nullptr;
  partial_piece partials[kPartialMax]{};
  uint32_t partial_count = 0;
  uint32_t fail_records = 0;  // slots with a fail_record
  known_peer known_peers[kKnownMax]{};
  uint32_t known_count = 0;
  peer* peers[kMaxPeers]{};
  uint32_t peer_count = 0;
  uint32_t next_serial = 0;
  uint64_t next_rechoke_at = 0, next_optimistic_at = 0;
  uint32_t optimistic_serial = 0;
  // Frame and send-queue limits: 1 MiB, or more when the torrent's bitfield needs it.
  uint64_t frame_limit = kBaseLimit;
  uint64_t queue_limit = kBaseLimit;

  std::thread tracker_thread;
  std::mutex lock;
  // Signalled under `lock` when `stop` is set, so the tracker thread's pause ends at once.
  std::condition_variable stop_signal;
  // Readable when another thread queued peers for the loop; in the poll set, so a tracker
  // answer is dialled at once instead of after the poll time-out.
  int32_t wake_fd = -1;
  uint8_t tracker_running = 0;
  std::atomic<uint8_t> stop{0};
  std::atomic<uint64_t> tracker_uploaded{0}, tracker_downloaded{0}, tracker_left{1};
  std::atomic<uint8_t> completed{0};
  qm_peer_address tracker_queue[256]{};
  uint64_t tracker_queue_count = 0;
  uint32_t trackers_ok = 0, trackers_failed = 0;
  uint32_t announce_key = 0;
  char tracker_interfaces[4][32]{};
  uint64_t tracker_interface_count = 0;
  uint8_t trackers_started = 0;
  char tracker_urls[64][2049]{};
  uint64_t tracker_count = 0;
  // Per tracker, under `lock`: the qm_torrent_pass_reason it was passed over for (it is not
  // contacted again).
  uint8_t tracker_passed_over[64]{};
  qm_magnet magnet{};
  route routes[kMaxRoutes]{};
  uint32_t route_count = 0;
  uint64_t datagrams_too_long = 0;  // longer than kDatagramMax: dropped unread
  qm_utp* utp = nullptr;
  uint8_t dht_on = 0, pex_on = 0, lsd_on = 0;
  uint64_t utp_wait = 0;
  uint8_t v2_upgrade = 0;
  uint8_t second_hash = 0;
  uint8_t info_hash_v2[32]{};
  uint8_t info_hash_v2_20[20]{};
  uint64_t verified_bytes = 0;
  uint32_t hash_req_peer = 0;
  uint32_t hash_req_file = 0, hash_req_index = 0;
  uint64_t hash_req_at = 0;
  // Per file of the store: the upper levels of its tree, built at its first hash request from a
  // peer and kept for the run, so that every answer costs a few hashes (torrent_wire.cpp).
  std::unique_ptr<std::unique_ptr<qm_merkle_levels>[]> kept_levels;
  // The run's budget for hash answers (kHashAnswer*, torrent_wire.cpp).
  uint64_t hash_bytes_due = 0, hash_answers_due = 0;
  uint64_t next_turnover_at = 0;
  uint32_t fill_from = 0;  // the peer the pass's requests start with: each in turn goes first

  // Metadata fetch from peers (torrent_ext.cpp); all zero when none is under way.
  uint8_t* md_buf = nullptr;
  uint32_t md_size = 0, md_pieces = 0;
  uint8_t* md_got = nullptr;
  uint32_t md_received = 0, md_source = 0, md_last_source = 0;
  uint64_t md_deadline = 0;
  uint8_t md_extended = 0;
  qm_peer_address md_blame_list[64]{};
  uint32_t md_blame_count = 0, md_blame_next = 0;

  // Discovery (torrent_startup.cpp): DHT node, its routes and bootstrap, local discovery.
  int32_t dht_route_v4 = -1, dht_route_v6 = -1;
  qm_dht* dht = nullptr;
  uint64_t next_dht_search_at = 0;
  qm_lsd lsd{0, -1, -1, {}, 0};
  uint8_t bootstrap_local = 0;
  char bootstrap_hosts[8][64]{};
  const char (*bootstrap)[64] = nullptr;
  uint64_t bootstrap_count = 0;
  std::thread resolver_thread;
  uint8_t resolver_running = 0;
  qm_peer_address resolved[8]{};
  uint64_t resolved_count = 0;

  // The limit that refused the torrent, handed to the caller's thread when the run ends.
  qm_torrent_refusal refusal{};
  // Descriptors this run holds of the process's budget (fd_budget.h).
  uint64_t fd_held = 0;
  // The file at which the run ended (qm_torrent_file_report): what became of it, its path, the
  // files lost so (the path names the first) and why; handed to the caller's thread when the
  // run ends.
  uint32_t file_kind = QM_TORRENT_FILE_NONE;
  std::string file_path;
  uint32_t file_count = 0;
  std::string file_why;
  // The libcurl result of a failed .torrent download (qm_torrent_fetch_error_take); -1 none.
  int32_t fetch_error = -1;
  // The .torrent download was refused for redirecting from a public address to a local one.
  uint8_t fetch_redirect_refused = 0;
  // The CA bundle that HTTPS .torrent downloads and trackers are checked against (empty: the
  // system's), from qm_torrent_set_ca_file on the run's thread.
  std::string ca_file;
  // The file the next pass's look for changes by someone else starts at (watch_files).
  uint32_t watch_next = 0;

  pollfd* pfds = nullptr;
  uint32_t status() const { return snapshot.status; }
};

// Monotonic clock in nanoseconds (0 when it cannot be read).
uint64_t now_ns();

// Seams for tests that must act at one exact point of a run: they are called on the run's
// thread, so the run waits while they act. Per thread, like the run; null removes them.
struct run_hooks {
  void* arg = nullptr;
  void (*serving)(void* arg, uint32_t piece, uint32_t offset) = nullptr;  // before the read
  void (*written)(void* arg, uint32_t piece, uint32_t offset) = nullptr;  // after the write
  // A peer got a strike for a piece that failed its check (`strikes` is its new count).
  void (*struck)(void* arg, const qm_peer_address* who, uint32_t strikes) = nullptr;
};
void set_run_hooks(const run_hooks* hooks);
const run_hooks& hooks();

// Run (torrent_run.cpp, torrent_source.cpp).
void torrent_emit(engine* e, bool forced);
void set_phase(engine* e, uint32_t phase);
// The announce counters (uploaded, downloaded, left) as they stand now, for the tracker thread.
void publish_tracker_counters(engine* e);
uint32_t parse_metainfo(engine* e, const uint8_t* bytes, uint64_t length);
// Notes the limit that refuses the torrent (the first one noted stands).
void refuse_limit(engine* e, uint32_t limit, uint64_t count, uint64_t maximum);
// False, with status "io", the file named and its pieces no longer verified, when a file's
// name no longer leads to the file the run wrote (deleted or replaced meanwhile).
bool files_in_place(engine* e);
// A run that failed "io" on a write or read names the file and the reason, unless a lost file
// is named already (a file that went explains a failed write better).
void name_failed_transfer(engine* e);
// Files someone else changed under the run (their size or modification time is not what the
// run's own last write left): the verified pieces of each are checked again and those that no
// longer match are fetched again; pieces in progress start over, blamed on nobody. A changed
// file longer than the torrent's, or one of a run that already completed (it fetches nothing
// more), fails the run "io" with the file named. False when the run failed.
bool settle_changed_files(engine* e);
// One pass's look for files someone else changed: a bounded share of the files (all of a torrent
// of up to kWatchPerPass files), what it finds settled at once. False when the run failed.
inline constexpr uint32_t kWatchPerPass = 64;
bool watch_files(engine* e);
// True when someone else changed a file holding bytes [offset, offset + length) of the piece
// since the run last looked (that file is flagged changed).
bool block_changed(engine* e, uint32_t piece, uint32_t offset, uint32_t length);
uint32_t open_storage(engine* e);
// Ends the hashing threads (their checks unfinished) and joins them.
void stop_hashing(engine* e);
// Frame and send-queue limits for a torrent of `pieces` pieces.
void size_limits(engine* e, uint32_t pieces);
void finish_download(engine* e);
uint64_t piece_real_bytes(const qm_tstore* s, uint32_t piece);
// Bytes of [begin, end) of the piece space that lie in files other than padding files.
uint64_t range_real_bytes(const qm_tstore* s, uint64_t begin, uint64_t end);

// The part of a block that is asked of peers: from its first to its last byte in a real file.
// Padding is zeros by definition, so a block that lies wholly in padding has length 0 and is
// filled in locally; the piece is verified as before.
struct block_span {
  uint32_t offset;  // in the piece
  uint32_t length;
};
block_span wanted_span(const engine* e, uint32_t piece, uint32_t block);
uint32_t source_stage(engine* e);

// Blame for pieces that fail their check (torrent_blame.cpp).
// The one peer that sent every block of a copy (padding, serial 0, aside); 0 when several did.
uint32_t sole_sender(const uint32_t* contributors, uint32_t blocks);
// Adds what each sender wrote to a failed copy to the record (each distinct block once); false
// when the record is full.
bool record_copy(fail_record& r, const uint32_t* contributors, const block_digest* digests,
                 uint32_t blocks);
// The senders whose blocks in the record differ from those of a copy that passed, each once.
std::vector<uint32_t> blame_senders(const fail_record& r, const block_digest* good,
                                    uint32_t blocks);
// A copy of the slot's piece failed its check: the sender of a copy it sent alone is struck;
// several senders are recorded and struck later, when a copy passes (blame_passed_copy).
void blame_failed_copy(engine* e, partial_piece& pp);
void blame_passed_copy(engine* e, partial_piece& pp);
// The peer no longer fills the slots it was the one sender of.
void release_sole(engine* e, uint32_t serial);
void drop_fail_record(engine* e, partial_piece& pp);

// Connections (torrent_conn.cpp).
peer* by_serial(engine* e, uint32_t serial);
known_peer* add_known(engine* e, const qm_peer_address* a, uint64_t* counter, bool from_outside);
void ban_peer(engine* e, peer* p);
void ip_list_add(qm_peer_address* ring, uint32_t* count, uint32_t* next, const qm_peer_address* a);
bool ip_list_has(const qm_peer_address* ring, uint32_t count, const qm_peer_address* a);
void normalise(qm_peer_address* a);
void write_peer(engine* e, peer* p);
void free_peer(engine* e, peer* p);
void give_back_requests(engine* e, peer* p);
void uncount_availability(engine* e, peer* p);
void dial_peers(engine* e, uint64_t now);
uint32_t poll_all(engine* e, uint32_t* nfds);
// Wake the loop from another thread (poll_all drains the wake-up).
void wake_loop(engine* e);
void accept_tcp(engine* e, uint64_t now);
void read_routes(engine* e);
void utp_tick_accept(engine* e, uint64_t now);
void service_peers(engine* e, uint32_t polled_from);
void peer_timers(engine* e, uint64_t now);
// Counts bytes the peer kept for us at `now`; what it kept over the last minute.
void kept_note(peer* p, uint64_t bytes, uint64_t now);
uint64_t kept_last_minute(const peer* p, uint64_t now);
// The peer kept us at least kDelivers over the last minute.
inline bool delivers(const peer* p, uint64_t now) { return kept_last_minute(p, now) >= kDelivers; }
// Closes the peers that keep us the least while every slot is taken and known addresses wait
// (kTurnover*).
void turn_over_peers(engine* e, uint64_t now);
void reap_peers(engine* e, uint64_t now);
void utp_send_cb(void* user, uint32_t route, const qm_peer_address* to, const uint8_t* data,
                 size_t len);

// Peer wire protocol (torrent_wire.cpp).
bool buf_add(byte_buf* b, const void* bytes, uint64_t length, uint64_t limit);
bool buf_reserve(byte_buf* b, uint64_t more);
// False (and the peer closed) when the bytes do not fit the send queue.
bool queue_raw(engine* e, peer* p, const void* bytes, uint64_t n);
void send_message(engine* e, peer* p, uint8_t id, const void* payload, uint64_t n);
void send_request(engine* e, peer* p, uint8_t id, uint32_t index, uint32_t begin, uint32_t length);
void send_have(engine* e, peer* p, uint32_t index);
// Tells a peer that speaks the fast extension that its request will not be served; nothing for
// other peers (their requests are dropped silently, as the base protocol has it).
void send_reject(engine* e, peer* p, uint32_t index, uint32_t begin, uint32_t length);
// Every block of the slot is in: the piece is checked (on the hashing threads when the run has
// them), then the slot freed or started over.
void piece_complete(engine* e, uint32_t slot);
// Hands the checks of this pass to the hashing threads (those they cannot take are checked
// here).
void flush_checks(engine* e);
// The results of finished checks, applied to their pieces (the checks not handed over yet go
// first).
void take_hash_results(engine* e);
void start_session(engine* e, peer* p, uint64_t now);
void read_peer(engine* e, peer* p);
bool validate_bitfield(engine* e, peer* p);
size_t make_ext_handshake(const engine* e, char* out, size_t cap);

// Transfer strategy (torrent_strategy.cpp).
void update_interest(engine* e, peer* p);
void fill_requests(engine* e, peer* p, uint64_t now);
// The peer has queued requests we may answer now: it is active and unchoked, and less than
// 256 KiB of output waits.
bool can_serve(const engine* e, const peer* p);
void serve_uploads(engine* e, peer* p);
void strategy_timers(engine* e, peer* p, uint64_t now);
void choker(engine* e, uint64_t now);
// Runs the choker in this pass when fewer than four peers are unchoked.
void rechoke_if_slot_free(engine* e);
void free_partial(engine* e, uint32_t slot);
// Starts the slot's piece over: its blocks are fetched again (outstanding requests stand).
// With `forget` what its failed copies' senders sent is dropped too (the bytes were not theirs).
void restart_partial(engine* e, partial_piece& pp, bool forget);
// Marks the slot's blocks that lie wholly in padding as received (kBlockPadding).
void mark_padding(engine* e, partial_piece& pp);
int by_score(const peer* a, const peer* b);

// Discovery (torrent_discovery.cpp): trackers, UDP routes and uTP.
void collect_trackers(engine* e);
void start_discovery(engine* e);
void start_trackers(engine* e);
// Tells the tracker thread to end: its pending announce is given up at once, and only trackers
// that answered this run are told "stopped", within a short bound.
void signal_trackers_stop(engine* e);
// Waits for the tracker thread (that round).
void stop_trackers(engine* e);
void close_routes(engine* e);

// Discovery start-up and its loop steps (torrent_startup.cpp): DHT, bootstrap, LSD.
void dht_peers_cb(void* user, const uint8_t* target, const qm_peer_address* peers, size_t count);
void take_resolved(engine* e, uint64_t now);
void dht_datagram(engine* e, const qm_peer_address* from, const uint8_t* data, size_t n, uint64_t now);
void dht_step(engine* e, uint64_t now);
uint32_t dht_good_nodes(const engine* e);
void on_port(engine* e, peer* p, const uint8_t* payload, uint64_t n);
void send_port(engine* e, peer* p);
void lsd_read(engine* e);
void lsd_step(engine* e, uint64_t now);
void stop_resolver(engine* e);
void close_discovery(engine* e);

// Metadata exchange, v2 hash requests and peer exchange (torrent_ext.cpp).
void request_metadata(engine* e, peer* p, uint64_t now);
void pick_metadata_source(engine* e, uint64_t now);
void blame_metadata(engine* e, peer* p);
void drop_metadata_source(engine* e, peer* p);
void free_metadata(engine* e);
void ext_handshake_seen(engine* e, peer* p, uint64_t now);
void on_ut_metadata(engine* e, peer* p, const qm_benc* d, const uint8_t* tail, uint64_t tail_n);
void on_ut_pex(engine* e, peer* p, const qm_benc* d);
void compact_peers(engine* e, const peer* from, const qm_benc* d, const char* key, const char* fkey,
                   size_t entry);
void ext_timers(engine* e, peer* p, uint64_t now);
void hash_request_step(engine* e, uint64_t now);

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline bool bit_get(const uint8_t* bits, uint32_t i) { return (bits[i >> 3] >> (7 - (i & 7))) & 1; }

}  // namespace qmt
