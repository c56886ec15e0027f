// The hand-off registry and the link checks it stands on.
#include "handoff/handoff.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

constexpr uint32_t kLastId = 0xFFFFFFFFu;

bool has_prefix(const char* text, size_t length, const char* prefix) {
  size_t n = strlen(prefix);
  return length >= n && memcmp(text, prefix, n) == 0;
}

bool web_link(const char* text, size_t length) {
  return has_prefix(text, length, "http://") || has_prefix(text, length, "https://");
}

// Wraps from the last number to 1 and skips 0, which the slot search would take for a free entry.
uint32_t after(uint32_t id) { return id == kLastId ? 1 : id + 1; }

bool in_use(const qm_handoff_registry* r, uint32_t id) {
  for (uint64_t i = 0; i < r->count; ++i)
    if (r->entries[i].id == id) return true;
  return false;
}

// Freed holes are skipped, but paused and successfully finished jobs still match, so their links
// are answered as duplicates.
const qm_handoff_entry* find_key(const qm_handoff_registry* r, const uint8_t key[20]) {
  for (uint64_t i = 0; i < r->count; ++i)
    if (r->entries[i].id != 0 && memcmp(r->entries[i].key, key, 20) == 0) return &r->entries[i];
  return nullptr;
}

// Reply formatting: 0 when the reply does not fit (or is empty).
size_t reply_fmt(char* reply, size_t size, const char* format, const char* word, uint32_t id) {
  if (!reply || size == 0) return 0;
  // The word decides which argument is passed: a format with %s needs a word, one with %u needs a
  // null word.
  int n = word ? snprintf(reply, size, format, word) : snprintf(reply, size, format, id);
  // snprintf's count leaves out the NUL, so a count equal to the size means a cut reply: 96 bytes
  // hold at most 95 characters.
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    reply[0] = 0;
    return 0;
  }
  return static_cast<size_t>(n);
}

size_t refuse(char* reply, size_t size, const char* word) {
  return reply_fmt(reply, size, "err %s", word, 0);
}

// The magnet record is 34 KiB: static storage, since the registry and the client each run on
// one thread of their process.
qm_magnet g_magnet;
char g_text[QM_HANDOFF_MAX_TEXT + 1];

// Key of a torrent text: the URL's own key for a .torrent link, the info hash for a magnet.
// Returns 0, or the reason word of a refusal.
const char* torrent_key(const char* text, size_t length, uint8_t key[20]) {
  // Anything that is not a web link goes to the magnet parser. Magnets are keyed by info hash
  // alone, so two links that differ only in display name are one job.
  if (web_link(text, length)) {
    if (!qm_handoff_torrent_url_ok(text)) return QM_HANDOFF_INVALID_URL;
    url_key_bytes(reinterpret_cast<const uint8_t*>(text), length, key);
    return nullptr;
  }
  int rc = qm_handoff_magnet_parse(text, &g_magnet);
  if (rc == QM_MAGNET_UNSUPPORTED) return QM_HANDOFF_UNSUPPORTED_MAGNET;
  if (rc != QM_MAGNET_OK) return QM_HANDOFF_INVALID_MAGNET;
  memcpy(key, g_magnet.info_hash_v1, 20);
  return nullptr;
}

// The leading "download\n" keeps the two kinds of job apart: one URL added as a download and as a
// torrent gets two keys. The caller must have limited length to QM_HANDOFF_MAX_TEXT, which the
// buffer is sized for.
void download_key(const char* url, size_t length, uint8_t key[20]) {
  static char keyed[sizeof "download\n" + QM_HANDOFF_MAX_TEXT];
  memcpy(keyed, "download\n", 9);
  memcpy(keyed + 9, url, length);
  url_key_bytes(reinterpret_cast<const uint8_t*>(keyed), 9 + length, key);
}

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

void put_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

const char* qm_job_state_word(uint32_t state) {
  // Indexed by qm_job_state, so the order must follow the enum's values.
  static const char* const words[] = {"running", "pausing", "paused", "queued", "done", "failed"};
  return state <= QM_JOB_FAILED ? words[state] : "unknown";
}

size_t url_shape(const char* text, size_t* path_start) {
  if (!text) return 0;
  size_t n = strnlen(text, QM_HANDOFF_MAX_TEXT + 1);
  if (n > QM_HANDOFF_MAX_TEXT) return 0;
  size_t scheme = has_prefix(text, n, "https://") ? 8 : has_prefix(text, n, "http://") ? 7 : 0;
  if (scheme == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Only printable ASCII without space or backslash passes, which also keeps tabs and line feeds
    // out of the job list.
    if (c < '!' || c > '~' || c == '\\') return 0;
  }
  if (n == scheme) return 0;
  size_t end_of_authority = strcspn(text + scheme, "/?#") + scheme;
  if (end_of_authority == scheme) return 0;
  // User information before the host is refused; an '@' later in the path is fine.
  if (memchr(text + scheme, '@', end_of_authority - scheme)) return 0;
  if (text[end_of_authority] != '/') return 0;
  if (path_start) *path_start = end_of_authority;
  return end_of_authority + strcspn(text + end_of_authority, "?#");
}

bool qm_handoff_download_url_ok(const char* text) {
  size_t start = 0;
  size_t end = url_shape(text, &start);
  // The path must end in a name: "/dir/" is refused, while "/f?x=/" passes because the query is
  // not looked at.
  return end != 0 && text[end - 1] != '/';
}

bool qm_handoff_torrent_url_ok(const char* text) {
  size_t start = 0;
  size_t end = url_shape(text, &start);
  // Ten bytes are the slash, one more character and ".torrent", so "/.torrent" with its nine is
  // refused.
  if (end == 0 || end - start < 10) return false;
  return strncasecmp(text + end - 8, ".torrent", 8) == 0;
}

// Hashes the text three times from different bases and writes 8 + 8 + 4 bytes; the last round
// leaves out its second word to stay within the 20. qm_handoff_window_endpoint builds socket names
// from the first eight bytes, so a changed constant would keep programs with the old and new
// values from finding each other's window.
void url_key_bytes(const uint8_t* text, size_t length, uint8_t key[20]) {
  const uint64_t bases[3] = {0x14650fb006ef6f83ull, 0x14650fb006ef6f82ull, 0x14650fb006ef6f81ull};
  for (int k = 0; k < 3; ++k) {
    uint64_t h = fnv1a(text, length, bases[k]);
    uint64_t m = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
    uint32_t lo = static_cast<uint32_t>(m), hi = static_cast<uint32_t>(m >> 32);
    put_le32(key + 8 * k, lo ^ hi);
    if (k < 2) put_le32(key + 8 * k + 4, hi);
  }
}

void url_key(const char* text, uint8_t key[20]) {
  url_key_bytes(reinterpret_cast<const uint8_t*>(text ? text : ""), text ? strlen(text) : 0, key);
}

int qm_handoff_magnet_parse(const char* text, qm_magnet* out) {
  if (text) {
    for (const char* p = text; *p; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
        // Cleared so that no info hash of an earlier parse stays behind in a reused record.
        if (out) memset(out, 0, sizeof *out);
        return QM_MAGNET_INVALID;
      }
  }
  return qm_magnet_parse(text, out);
}

void qm_handoff_controller_init(qm_handoff_registry* r, uint64_t max_running,
                                qm_handoff_start_fn start, void* ctx) {
  if (!r) return;
  // This also leaves start_http null, so downloads are answered "unsupported" until the caller
  // sets that hook, which must happen after this call.
  memset(r, 0, sizeof *r);
  r->max_running = max_running ? max_running : 1;
  r->next_id = 1;
  r->start = start;
  r->ctx = ctx;
}

uint64_t qm_handoff_running(const qm_handoff_registry* r) {
  uint64_t n = 0;
  for (uint64_t i = 0; r && i < r->count; ++i) n += r->entries[i].running ? 1 : 0;
  return n;
}

// Checks the text, derives its key, looks for a duplicate, then picks a slot and a number. The
// entry is written only after the start hook has accepted, so a refusal at any step leaves the
// registry as it was.
size_t qm_handoff_handle(qm_handoff_registry* r, const uint8_t* payload, size_t length,
                         char* reply, size_t reply_size) {
  const char* p = reinterpret_cast<const char*>(payload);
  // The verb with its line feed is 13 bytes (12 for torrent.add), so the minimum length demands at
  // least one byte of text.
  bool download = payload && length >= 14 && has_prefix(p, length, "download.add\n");
  bool torrent = !download && payload && length >= 13 && has_prefix(p, length, "torrent.add\n");
  size_t verb = download ? 13 : 12;
  // This wraps when the payload is shorter than the verb, but the next check tests the verbs first
  // and then never reads it.
  size_t text_length = length - verb;
  if (!r || (!download && !torrent) || text_length > QM_HANDOFF_MAX_TEXT ||
      memchr(p + verb, 0, text_length))
    return refuse(reply, reply_size, QM_HANDOFF_BAD_REQUEST);
  memcpy(g_text, p + verb, text_length);
  g_text[text_length] = 0;

  uint8_t key[20];
  if (download) {
    if (!r->start_http) return refuse(reply, reply_size, QM_HANDOFF_UNSUPPORTED);
    if (!qm_handoff_download_url_ok(g_text)) return refuse(reply, reply_size, QM_HANDOFF_INVALID_URL);
    download_key(g_text, text_length, key);
  } else if (const char* word = torrent_key(g_text, text_length, key)) {
    return refuse(reply, reply_size, word);
  }

  // Looked up before the running limit, so a known link gets its number even when all running
  // places are taken. A paused job is reported too, not resumed.
  if (const qm_handoff_entry* known = find_key(r, key))
    return reply_fmt(reply, reply_size, "ok %u duplicate", nullptr, known->id);
  if (qm_handoff_running(r) >= r->max_running) return refuse(reply, reply_size, QM_HANDOFF_BUSY);

  uint64_t slot = QM_HANDOFF_MAX_ENTRIES;
  // Holes are filled first, then the table grows, and only a full table gives up a finished job's
  // entry. Running and paused jobs are never displaced.
  for (uint64_t i = 0; i < r->count && slot == QM_HANDOFF_MAX_ENTRIES; ++i)
    if (r->entries[i].id == 0) slot = i;
  if (slot == QM_HANDOFF_MAX_ENTRIES && r->count < QM_HANDOFF_MAX_ENTRIES) slot = r->count;
  for (uint64_t i = 0; i < r->count && slot == QM_HANDOFF_MAX_ENTRIES; ++i)
    if (!r->entries[i].running && !r->entries[i].paused) slot = i;  // ended well: key given up
  if (slot == QM_HANDOFF_MAX_ENTRIES) return refuse(reply, reply_size, QM_HANDOFF_BUSY);

  // Never hand out a number an entry still answers to: after the numbers wrap, or after a
  // restored job raised next_id past the end, two jobs would share one number. The entry
  // being reused gives its number up.
  uint32_t id = r->next_id ? r->next_id : 1;
  // At most 32 entries can hold a number, so 33 candidates in a row must include a free one. With
  // next_id 4 and other entries holding 4 and 5, the job gets 6.
  for (uint32_t tries = 0; tries <= QM_HANDOFF_MAX_ENTRIES; ++tries) {
    bool taken = false;
    for (uint64_t i = 0; i < r->count; ++i)
      if (i != slot && r->entries[i].id == id) taken = true;
    if (!taken) break;
    id = after(id);
  }

  qm_handoff_start_fn start = download ? r->start_http : r->start;
  if (!start || !start(r->ctx, id, g_text))
    return refuse(reply, reply_size, QM_HANDOFF_START_FAILED);
  qm_handoff_entry& e = r->entries[slot];
  memcpy(e.key, key, 20);
  e.id = id;
  e.running = 1;
  e.paused = 0;
  if (slot == r->count) ++r->count;
  r->next_id = after(id);
  return reply_fmt(reply, reply_size, "ok %u started", nullptr, id);
}

// Success keeps the number and key, so the same link stays a duplicate until its slot is reused.
// Failure clears both, so the link can be added again; count stays and the hole is refilled later.
void qm_handoff_job_done(qm_handoff_registry* r, uint32_t id, bool success) {
  if (!r || id == 0) return;
  for (uint64_t i = 0; i < r->count; ++i) {
    qm_handoff_entry& e = r->entries[i];
    if (e.id != id) continue;
    e.running = 0;
    e.paused = 0;
    if (!success) {
      memset(e.key, 0, sizeof e.key);
      e.id = 0;
    }
  }
}

// Gives back the running place but keeps number, key and slot for a later resume.
void qm_handoff_job_pause(qm_handoff_registry* r, uint32_t id) {
  if (!r || id == 0) return;
  for (uint64_t i = 0; i < r->count; ++i)
    if (r->entries[i].id == id) {
      r->entries[i].running = 0;
      r->entries[i].paused = 1;
    }
}

// Only changes the flags and calls no start hook. It fails at the running limit, for an unknown
// number and for a job that is not paused.
bool qm_handoff_job_resume(qm_handoff_registry* r, uint32_t id) {
  if (!r || id == 0 || r->count == 0 || qm_handoff_running(r) >= r->max_running) return false;
  for (uint64_t i = 0; i < r->count; ++i) {
    qm_handoff_entry& e = r->entries[i];
    if (e.id != id) continue;
    if (!e.paused) return false;
    e.running = 1;
    e.paused = 0;
    return true;
  }
  return false;
}

// Applies the same link checks and keys as a new request, so adding a restored link again finds
// its entry. It only appends and does not fill holes.
bool qm_handoff_job_restore(qm_handoff_registry* r, uint32_t id, bool is_http,
                            const char* source) {
  if (!r || id == 0 || !source || r->count >= QM_HANDOFF_MAX_ENTRIES) return false;
  size_t length = strnlen(source, QM_HANDOFF_MAX_TEXT + 1);
  if (length > QM_HANDOFF_MAX_TEXT) return false;
  uint8_t key[20];
  if (is_http) {
    if (!qm_handoff_download_url_ok(source)) return false;
    download_key(source, length, key);
  } else if (torrent_key(source, length, key)) {
    return false;
  }
  if (in_use(r, id) || find_key(r, key)) return false;
  qm_handoff_entry& e = r->entries[r->count++];
  memcpy(e.key, key, 20);
  e.id = id;
  e.running = 0;
  e.paused = 1;
  // Keeps new numbers above restored ones: restoring 7 while next_id is 3 makes it 8.
  if (id >= r->next_id) r->next_id = after(id);
  return true;
}
