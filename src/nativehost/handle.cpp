// Answering one request: local link checks, at most one exchange with the controller, and the
// JSON reply built from its one-line answer.
#include <stdio.h>
#include <string.h>

#include "handoff/handoff.h"
#include "nativehost/json.h"
#include "nativehost/nativehost.h"
#include "torrent/formats/magnet.h"

namespace {

using qm_nm::error_reply;
using qm_nm::head;
using qm_nm::writer;

constexpr size_t kMaxJobEntries = 32;
constexpr size_t kJobsReplyBytes = 65536;
constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Indexed by the result of qm_nm_parse(), so the order must follow its codes. Slot 0 is success
// and is not looked up.
const char* const kErrorWords[] = {"", "bad_json", "bad_request", "unsupported_version",
                                   "unknown_type"};

// Per-process storage: the host answers one request at a time on one thread.
qm_nm_message g_message;
qm_magnet g_magnet;
// Receives the controller's answer to jobs, pause and resume; job_list() then cuts it up in place.
char g_list[kJobsReplyBytes];

// The one place where overflow is noticed: writers go quiet once something does not fit, and the
// partial reply is then replaced by a short error. If even that does not fit, the result is 0.
size_t finish(const writer& w, const char* id, char* reply, size_t capacity) {
  if (w.ok && w.length > 0) return w.length;
  return error_reply(id, "reply_too_large", reply, capacity);
}

// The controller's refusal: what `answer` says after "err ", cleaned to [a-z_].
void reason_of(bool reached, const char* answer, char out[40]) {
  if (!reached) {
    snprintf(out, 40, "%s", QM_HANDOFF_APP_NOT_RUNNING);
    return;
  }
  // Takes one word of at most 39 characters, leaving room for the NUL. "err disk-full now" becomes
  // "disk_full"; an answer in another form becomes the general controller error.
  if (sscanf(answer, "err %39s", out) != 1) snprintf(out, 40, "%s", QM_HANDOFF_CONTROLLER_ERROR);
  for (char* c = out; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || *c == '_')) *c = '_';
}

// Sends verb and text to the controller when its runtime directory exists.
bool ask(const char* verb, const char* text, uint64_t request_id, char* answer, size_t size) {
  char dir[4096];
  // Filled in beforehand so that `answer` is a valid string even when the directory is missing and
  // nothing is sent.
  snprintf(answer, size, "err %s", QM_HANDOFF_APP_NOT_RUNNING);
  if (!qm_handoff_dir(dir, sizeof dir, false)) return false;
  return qm_handoff_request(dir, verb, text, request_id, QM_NM_IPC_TIMEOUT_MS, answer, size);
}

// Completes an object whose head and type are already written, closing brace included. Such a
// reply has "ok":true with "accepted":false: the request was understood, but not taken on.
void refused(writer* w, bool reached, const char* answer) {
  char reason[40];
  reason_of(reached, answer, reason);
  qm_nm::raw(w, ",\"accepted\":false,\"reason\":");
  qm_nm::str(w, reason);
  qm_nm::raw(w, "}");
}

// A lone "-" stands for no name and becomes empty. Other bytes are replaced one for one, so the
// length stays and a two-byte UTF-8 character turns into two underscores.
void clean_name(char* name) {
  if (strcmp(name, "-") == 0) {
    name[0] = 0;
    return;
  }
  for (char* c = name; *c; ++c) {
    bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                *c == '-' || *c == '.' || *c == '_';
    if (!keep) *c = '_';
  }
}

// The job list: one entry per well-formed line after the first line feed, at most 32.
void job_list(writer* w, char* answer) {
  // The array is opened before the answer is looked at, so an answer without a line feed yields an
  // empty list.
  qm_nm::raw(w, ",\"accepted\":true,\"jobs\":[");
  char* line = strchr(answer, '\n');
  size_t written = 0;
  if (line) ++line;
  while (line && *line && written < kMaxJobEntries) {
    char* end = strchr(line, '\n');
    if (!end) break;  // a line must end with a line feed
    *end = 0;
    unsigned job = 0;
    char kind = 0;
    char state[12];
    unsigned long long bytes = 0, total = 0;
    char name[96];
    // The line feed was overwritten above, which keeps the scan from running into the next line.
    // The widths 11 and 95 fit the buffers with their NUL. "7 d running 512 2048 my+file.iso"
    // gives job 7, a download named "my_file.iso"; a line that fails is skipped and does not count
    // towards the 32.
    if (sscanf(line, "%u %c %11s %llu %llu %95s", &job, &kind, state, &bytes, &total, name) == 6 &&
        job != 0 && (kind == 'd' || kind == 't')) {
      for (char* c = state; *c; ++c)
        if (*c < 'a' || *c > 'z') *c = '_';
      clean_name(name);
      // The comma depends on entries written, not lines read, so skipped lines leave no stray
      // comma.
      qm_nm::fmt(w, "%s{\"job\":%u,\"kind\":\"%s\",\"state\":", written ? "," : "", job,
                 kind == 'd' ? "download" : "torrent");
      qm_nm::str(w, state);
      // Sent as strings because a JavaScript number holds integers exactly only up to 2^53.
      qm_nm::fmt(w, ",\"bytes\":\"%llu\",\"total\":\"%llu\",\"name\":", bytes, total);
      qm_nm::str(w, name);
      qm_nm::raw(w, "}");
      ++written;
    }
    line = end + 1;
  }
  qm_nm::raw(w, "]}");
}

size_t controller_query(const qm_nm_message& m, char* reply, size_t capacity) {
  static const char* const words[] = {"jobs", "pause", "resume"};
  // Needs the jobs, pause and resume types to be consecutive, in this order.
  const char* word = words[m.type - QM_NM_JOBS];
  char number[16];
  const char* verb = QM_HANDOFF_JOBS_LIST;
  const char* text = "-";
  if (m.type != QM_NM_JOBS) {
    verb = m.type == QM_NM_PAUSE ? QM_HANDOFF_JOB_PAUSE : QM_HANDOFF_JOB_RESUME;
    snprintf(number, sizeof number, "%u", m.job);
    text = number;
  }
  bool reached = ask(verb, text, 1, g_list, sizeof g_list);
  writer w{reply, capacity, 0, true};
  head(&w, m.id);
  qm_nm::raw(&w, ",\"ok\":true,\"type\":");
  qm_nm::str(&w, word);
  if (reached && strncmp(g_list, "ok", 2) == 0) {
    if (m.type == QM_NM_JOBS) {
      job_list(&w, g_list);
    } else {
      unsigned job = 0;
      char state[16];
      const char* shown = "unknown";
      // The state is believed only if the answer names the job that was asked about; otherwise the
      // reply is still accepted, with state "unknown".
      if (sscanf(g_list, "ok %u %15s", &job, state) == 2 && job == m.job) shown = state;
      qm_nm::fmt(&w, ",\"accepted\":true,\"job\":%u,\"state\":", m.job);
      qm_nm::str(&w, shown);
      qm_nm::raw(&w, "}");
    }
  } else {
    refused(&w, reached, g_list);
  }
  return finish(w, m.id, reply, capacity);
}

// Local checks come first, so a bad address or magnet is answered without contacting the
// controller. The original text is what gets sent; the parsed magnet only fills in the reply.
size_t hand_over(const qm_nm_message& m, char* reply, size_t capacity) {
  bool magnet = m.type == QM_NM_MAGNET;
  if (m.type == QM_NM_DOWNLOAD && !qm_handoff_download_url_ok(m.uri))
    return error_reply(m.id, QM_HANDOFF_INVALID_URL, reply, capacity);
  if (m.type == QM_NM_TORRENT_URL && !qm_handoff_torrent_url_ok(m.uri))
    return error_reply(m.id, QM_HANDOFF_INVALID_URL, reply, capacity);
  if (magnet) {
    // The shared check also refuses raw control bytes, which the job list cannot hold.
    int rc = qm_handoff_magnet_parse(m.uri, &g_magnet);
    if (rc == QM_MAGNET_UNSUPPORTED)
      return error_reply(m.id, QM_HANDOFF_UNSUPPORTED_MAGNET, reply, capacity);
    if (rc != QM_MAGNET_OK) return error_reply(m.id, QM_HANDOFF_INVALID_MAGNET, reply, capacity);
  }

  writer w{reply, capacity, 0, true};
  head(&w, m.id);
  // Indexed by message type, so these positions must match the type values.
  static const char* const types[] = {"", "", "magnet", "torrent_url", "download"};
  qm_nm::raw(&w, ",\"ok\":true,\"type\":");
  qm_nm::str(&w, types[m.type]);
  if (magnet) {
    char hex[41];
    // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands in
    // hex[40].
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", g_magnet.info_hash_v1[i]);
    qm_nm::raw(&w, ",\"infohash\":");
    qm_nm::str(&w, hex);
    qm_nm::raw(&w, ",\"name\":");
    qm_nm::str(&w, g_magnet.name, strnlen(g_magnet.name, sizeof g_magnet.name));
    qm_nm::fmt(&w, ",\"trackers\":%llu", static_cast<unsigned long long>(g_magnet.tracker_count));
  }

  char answer[QM_HANDOFF_REPLY_BYTES];
  bool reached = ask(m.type == QM_NM_DOWNLOAD ? QM_HANDOFF_DOWNLOAD_ADD : QM_HANDOFF_TORRENT_ADD,
                     m.uri, qm_nm_request_id(m.id), answer, sizeof answer);
  unsigned job = 0;
  char word[16];
  // Both a nonzero job and a second word are required. "ok 5 duplicate" reports job 5 as a
  // duplicate, while a bare "ok 5" goes to refused() as a controller error.
  if (reached && sscanf(answer, "ok %u %15s", &job, word) == 2 && job != 0) {
    qm_nm::fmt(&w, ",\"accepted\":true,\"job\":%u,\"duplicate\":%s}", job,
               strcmp(word, "duplicate") == 0 ? "true" : "false");
  } else {
    refused(&w, reached, answer);
  }
  return finish(w, m.id, reply, capacity);
}

}  // namespace

// Xors in each byte and multiplies modulo 2^64, so equal ids give equal numbers. A result of 0 is
// replaced by 1; a null id hashes like an empty one.
uint64_t qm_nm_request_id(const char* id) {
  uint64_t h = kFnvBasis;
  for (const char* c = id; c && *c; ++c) {
    h ^= static_cast<uint8_t>(*c);
    h *= kFnvPrime;
  }
  return h ? h : 1;
}

size_t qm_nm_handle(const uint8_t* bytes, size_t length, char* reply, size_t capacity) {
  if (!reply || capacity == 0) return 0;
  qm_nm_message& m = g_message;
  int rc = qm_nm_parse(bytes, length, &m);
  // The id is read even after a failed parse, so qm_nm_parse() must leave a terminated string
  // there.
  if (rc != QM_NM_PARSE_OK) return error_reply(m.id, kErrorWords[rc], reply, capacity);
  switch (m.type) {
    case QM_NM_PING: {
      writer w{reply, capacity, 0, true};
      head(&w, m.id);
      qm_nm::raw(&w, ",\"ok\":true,\"type\":\"pong\",\"host\":\"quaymarten-native-host\","
                     "\"slice\":1}");
      return finish(w, m.id, reply, capacity);
    }
    case QM_NM_JOBS:
    case QM_NM_PAUSE:
    case QM_NM_RESUME:
      return controller_query(m, reply, capacity);
    // Any type without a case above lands in hand_over(), which uses it as a table index; a new
    // type needs its own case or a table entry.
    default:
      return hand_over(m, reply, capacity);
  }
}
