// HTTP(S) tracker announces through libcurl: a GET with the announce in the query, a compact
// bencoded reply. The query holds the peer id and key, so the URL buffer is wiped after use.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/raii.h"
#include "torrent/discovery/tracker_detail.h"
#include "torrent/formats/bencode.h"
#include "torrent/net/curl_reach.h"

namespace qm::tracker_detail {
namespace {

// Longest tracker URL accepted, in bytes without the NUL.
constexpr size_t kMaxUrl = 4096;

// Percent-encodes 20 raw bytes into `out` (at least 61 bytes).
void encode20(const unsigned char* in, char* out) {
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    unsigned char c = in[i];
    // These are the unreserved characters of RFC 3986, spelled out so that the locale plays no
    // part. Another byte takes three characters, 0x1F becoming %1F, so 20 bytes need at most 60
    // and the NUL.
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      *out++ = char(c);
    } else {
      *out++ = '%';
      *out++ = hex[c >> 4];
      *out++ = hex[c & 15];
    }
  }
  *out = '\0';
}

// What the libcurl callbacks reach through their user pointer; it must outlive the transfer.
struct transfer {
  std::vector<unsigned char> body;
  bool too_long = false;
  const volatile uint8_t* stop = nullptr;
};

// Returning anything but the length of the piece makes libcurl fail the transfer. A body of
// exactly 1,048,576 bytes still passes; one byte more does not.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > qm_tracker_max_reply) {
    t->too_long = true;
    return 0;  // aborts the transfer
  }
  t->body.insert(t->body.end(), data, data + len);
  return len;
}

// A non-zero return makes libcurl abort; perform then reads the stop byte again to tell a stop
// from a network failure.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stopped(static_cast<transfer*>(user)->stop) ? 1 : 0;
}

// A tracker on a local address is sent only what a tracker needs: a plain announce path with no
// query and no user name of the URL's own, so that a torrent cannot use it to call some other
// local service (a router's admin page, a local API) with a path and query of its choosing.
bool plain_announce(const char* url) {
  qm::curl_url_ptr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;
  char* part = nullptr;
  for (CURLUPart p : {CURLUPART_QUERY, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    // A part the URL lacks makes the call fail, which is fine here, and a present but empty one,
    // as after a bare "?", passes too.
    if (curl_url_get(u.get(), p, &part, 0) == CURLUE_OK) {
      const bool empty = part[0] == '\0';
      curl_free(part);
      if (!empty) return false;
    }
  }
  if (curl_url_get(u.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK) return false;
  // Takes ownership of `part`, which stays readable below until the function returns.
  qm::curl_string_ptr path(part);
  static const char kTail[] = "/announce";
  const size_t n = strlen(part), t = sizeof kTail - 1;
  // The length test comes first so that the subtraction cannot reach before the path.
  // "/x/announce" passes; "/announce.php" and "/announce/" do not.
  return n >= t && memcmp(part + n - t, kTail, t) == 0;
}

// The request URL, wiped when it goes out of scope: it carries the key and the peer id.
struct secret_text {
  // Must not grow once filled: a reallocation would free the old block unwiped.
  std::vector<char> buf;
  ~secret_text() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

// Runs one GET and maps libcurl's outcome to a result code. OK means only that a response arrived
// whole; its HTTP status is left in `status` for the caller to judge.
int perform(const char* url, bool https, const qm_announce& req, qm_curl_reach& reach,
            transfer& t, long* status) {
  if (!curl_global_once()) return QM_TRACKER_NETWORK;
  curl_easy_ptr easy(curl_easy_init());
  if (!easy) return QM_TRACKER_NETWORK;
  CURL* h = easy.get();
  // An announce begun over https may be redirected only to https, so it never drops to plain text.
  // Both results are checked because going on without them would leave libcurl's own, wider choice
  // of protocols in force.
  if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") !=
          CURLE_OK)
    return QM_TRACKER_NETWORK;
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 2L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, with name lookup and redirects, not each step.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   long(req.timeout_ms ? req.timeout_ms : qm_tracker_http_default_ms));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quaymarten/0.1");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  qm_curl_bind_interface(h, req.interface);
  qm_curl_limit_reach(h, &reach);
  if (req.ca_file && req.ca_file[0]) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = qm_curl_perform_stoppable(h, t.stop);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  // Drop libcurl's copy of the URL before the handle is freed.
  curl_easy_setopt(h, CURLOPT_URL, "");
  // Tested before `rc`, since a stop also makes the transfer fail and would otherwise be reported
  // as a network error. A stop set just after a complete reply wins as well.
  if (stopped(t.stop)) return QM_TRACKER_STOPPED;
  if (rc != CURLE_OK && !req.public_only && reach.refused == QM_REACH_LOCAL)
    return QM_TRACKER_LOCAL_REFUSED;
  if (rc != CURLE_OK && !req.public_only && reach.refused == QM_REACH_REDIRECT)
    return QM_TRACKER_REDIRECT_REFUSED;
  if (rc != CURLE_OK || t.too_long) return QM_TRACKER_NETWORK;
  return QM_TRACKER_OK;
}

// Token types as used here: 0 string, 1 integer, 2 list, 3 dictionary. A missing key and a value
// of another type both give null, so callers treat them alike.
const qm_benc_token* string_at(const qm_benc& d, uint32_t dict, const char* key) {
  const qm_benc_token* t = qm_benc_get(&d, qm_benc_dict_find(&d, dict, key));
  return t && t->type == 0 ? t : nullptr;
}

const qm_benc_token* int_at(const qm_benc& d, uint32_t dict, const char* key) {
  const qm_benc_token* t = qm_benc_get(&d, qm_benc_dict_find(&d, dict, key));
  return t && t->type == 1 ? t : nullptr;
}

// One element of a non-compact "peers" list: {"ip": literal address, "port": 1..65535}.
void add_listed_peer(const qm_benc& d, uint32_t index, peer_sink& out) {
  const qm_benc_token* ip = string_at(d, index, "ip");
  const qm_benc_token* port = int_at(d, index, "port");
  // The length limit leaves room for the NUL in `text`; literal IPv4 and IPv6 addresses are well
  // below it.
  if (!ip || !port || ip->str_length >= 64 || port->integer < 1 || port->integer > 65535) return;
  char text[64];
  memcpy(text, d.input + ip->str_offset, ip->str_length);
  text[ip->str_length] = '\0';
  if (strlen(text) != ip->str_length) return;  // embedded NUL
  unsigned char addr[16];
  // High byte first, as peer_sink::add expects: 6881 gives 0x1A, 0xE1.
  unsigned char wire_port[2] = {static_cast<unsigned char>(port->integer >> 8),
                                static_cast<unsigned char>(port->integer)};
  // A host name fails both conversions, so that peer is dropped without a lookup.
  if (inet_pton(AF_INET, text, addr) == 1)
    out.add(addr, 4, wire_port);
  else if (inet_pton(AF_INET6, text, addr) == 1)
    out.add(addr, 16, wire_port);
}

int parse_reply(const qm_benc& d, peer_sink& out, int32_t* interval_s) {
  const qm_benc_token* root = qm_benc_get(&d, 0);
  if (!root || root->type != 3) return QM_TRACKER_MALFORMED;
  // Looked for before the peers, whatever the type of its value, so a refused announce adds none.
  if (qm_benc_dict_find(&d, 0, "failure reason") != 0xFFFFFFFFu) return QM_TRACKER_REFUSED;
  // Zero, negative or absent leaves the caller's default. The cap of one day also keeps the cast
  // in range: 5,000,000,000 becomes 86,400.
  if (const qm_benc_token* iv = int_at(d, 0, "interval"); iv && iv->integer > 0)
    *interval_s = int32_t(std::min<int64_t>(iv->integer, 86400));

  const qm_benc_token* peers = qm_benc_get(&d, qm_benc_dict_find(&d, 0, "peers"));
  if (peers && peers->type == 0) {
    // Compact form: four address bytes and two port bytes per peer. A length of 13 rejects the
    // reply, as the third entry would run past the string.
    if (peers->str_length % 6 != 0) return QM_TRACKER_MALFORMED;
    const unsigned char* p = d.input + peers->str_offset;
    for (uint64_t off = 0; off < peers->str_length && !out.full(); off += 6)
      out.add(p + off, 4, p + off + 4);
  } else if (peers && peers->type == 2) {
    // Follows the sibling links until the end mark 0xFFFFFFFF; elements that are not dictionaries
    // are skipped.
    for (uint32_t i = peers->first_child; i != 0xFFFFFFFFu && !out.full();) {
      const qm_benc_token* e = qm_benc_get(&d, i);
      if (!e) break;
      if (e->type == 3) add_listed_peer(d, i, out);
      i = e->next_sibling;
    }
  }
  const qm_benc_token* peers6 = string_at(d, 0, "peers6");
  // Entries are 16 address bytes and two port bytes. Unlike "peers", a wrong length is passed over
  // and the IPv4 peers already added are kept. These entries get only the room left by those.
  if (peers6 && peers6->str_length > 0 && peers6->str_length % 18 == 0) {
    const unsigned char* p = d.input + peers6->str_offset;
    for (uint64_t off = 0; off < peers6->str_length && !out.full(); off += 18)
      out.add(p + off, 16, p + off + 16);
  }
  return QM_TRACKER_OK;
}

// Decoder buffers are sized to the limits, so they are allocated once per reply.
struct decoder {
  qm_benc d{};
  ~decoder() { qm_benc_destroy(&d); }
};

// Adds to the count without resetting it, so callers zero it first. Tokens refer to their text by
// offset into the decoder's input, so `dec` has to live until parse_reply returns.
int parse(const void* reply, uint64_t length, peer_sink& out, int32_t* interval_s) {
  qm_benc_limits lim;
  qm_benc_defaults(&lim);
  lim.max_input = qm_tracker_max_reply;
  // As large as the whole reply, because a compact peer list is one single string.
  lim.max_string = qm_tracker_max_reply;
  lim.max_tokens = 8192;
  lim.max_depth = 64;
  decoder dec;
  if (qm_benc_init(&dec.d, lim) != 0) return QM_TRACKER_MALFORMED;
  if (qm_benc_feed(&dec.d, reply, length, true) != 1) return QM_TRACKER_MALFORMED;
  return parse_reply(dec.d, out, interval_s);
}

}  // namespace

int announce_http(const char* url, const qm_announce& req, peer_sink& out, int32_t* interval_s,
                  const volatile uint8_t* stop) {
  // Looks one byte past the limit, so 4,096 bytes pass and a longer URL is rejected without being
  // read to its end.
  size_t url_len = strnlen(url, kMaxUrl + 1);
  if (url_len > kMaxUrl) return QM_TRACKER_BAD_ARGUMENT;
  char hash[61], id[61];
  encode20(req.info_hash, hash);
  encode20(req.peer_id, id);
  const char* event = req.event == QM_ANNOUNCE_STARTED     ? "&event=started"
                      : req.event == QM_ANNOUNCE_COMPLETED ? "&event=completed"
                      : req.event == QM_ANNOUNCE_STOPPED   ? "&event=stopped"
                                                           : "";
  secret_text full;
  // The added query takes at most 298 bytes with its NUL: two hashes of 60, three 20-digit
  // counters, the short numbers, the names and the longest event. So 512 is enough and nothing is
  // cut off.
  full.buf.resize(url_len + 512);
  snprintf(full.buf.data(), full.buf.size(),
           "%s%cinfo_hash=%s&peer_id=%s&port=%u&uploaded=%llu&downloaded=%llu&left=%llu"
           "&compact=1&numwant=%u&key=%08x%s",
           url, strchr(url, '?') ? '&' : '?', hash, id, unsigned(req.port),
           static_cast<unsigned long long>(req.uploaded),
           static_cast<unsigned long long>(req.downloaded),
           static_cast<unsigned long long>(req.left), unsigned(req.numwant), unsigned(req.key),
           event);
  OPENSSL_cleanse(id, sizeof id);

  transfer t;
  t.stop = stop;
  long status = 0;
  bool https = strncasecmp(url, "https://", 8) == 0;
  qm_curl_reach reach{};
  reach.public_only = req.public_only;
  // Judged on the tracker's own URL, not on `full`, whose added query would make every announce
  // fail the test.
  reach.local_ok = plain_announce(url);
  int rc = perform(full.buf.data(), https, req, reach, t, &status);
  if (rc != QM_TRACKER_OK) return rc;
  // Redirects have been followed by now, so this is the status of the last response; the body of
  // any other status is not parsed.
  if (status != 200) return QM_TRACKER_REFUSED;
  return parse(t.body.data(), t.body.size(), out, interval_s);
}

}  // namespace qm::tracker_detail

int qm_tracker_parse_http(const void* reply, uint64_t length, qm_peer_address* peers,
                          uint64_t capacity, uint64_t* count, int32_t* interval_s) {
  // These two are checked first because they receive their defaults even when the remaining
  // arguments are rejected.
  if (!count || !interval_s) return QM_TRACKER_MALFORMED;
  *count = 0;
  *interval_s = 1800;
  if ((!reply && length > 0) || !peers) return QM_TRACKER_MALFORMED;
  qm::tracker_detail::peer_sink out{peers, capacity, count};
  return qm::tracker_detail::parse(reply, length, out, interval_s);
}
