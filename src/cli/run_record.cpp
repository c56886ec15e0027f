/*
 * Keeps a small log per job in the destination folder, reads it back, clears the staging folders
 * it lists and compares a published file with a recorded size and hash. The writers check their
 * argument, format one line and hand it to append(), which leaves alone an existing file that
 * check_record() does not accept. Readers pass through read_record() and the same check, then
 * qm_run_record_parse(). The check is looser than the parser: a last line cut short passes the
 * first and is dropped by the second. No state is held in memory between calls.
 */
#include "cli/run_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/job_list.h"
#include "download/download.h"
#include "platform/raii.h"

namespace {

// Joined with the digits of a stage line to rebuild a staging folder's name, so it has to agree
// with the name the folder was made under.
constexpr char kStagePrefix[] = ".qm-stage-";
constexpr size_t kStageHex = 32;
// Bytes hashed per read, and so the most that is hashed between two polls of the stop function.
constexpr size_t kPiece = 262144;

// The longest name is 8 prefix characters, 10 digits and the NUL, 19 of the 32 bytes.
void record_name(uint32_t id, char (&out)[32]) {
  snprintf(out, sizeof out, "%s%u", QM_RUN_RECORD_PREFIX, id);
}

// The user's own file that no one else may read or write, with no second name.
bool private_file(int fd) {
  // The tests look at the open descriptor, so they hold for the file in hand even if its name is
  // changed meanwhile. Mode 0600 & 077 is 0 and passes; 0640 leaves 040 and fails.
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

bool lower_hex(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// Valid only for characters lower_hex() has accepted: 'c' gives 12.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A short write goes on from where it stopped. A write of 0 bytes counts as failure, so the loop
// cannot spin.
bool write_all(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= size_t(w);
  }
  return true;
}

// What stands under a record's name.
enum class found { none, foreign, read };

found check_record(int fd, qm_run_record* out);

// The result read means the line is written and flushed, foreign that something else holds the
// name, and none that the record could not be made or written. The public writers turn the last
// two into false.
found append(int destination, uint32_t id, const char* line) {
  char name[32];
  record_name(id, name);
  bool created = true;
  // O_EXCL tells a file made here from one already present; that decides whether it must pass
  // check_record() and whether the folder itself is flushed. Read access is needed to look at the
  // last byte.
  qm::unique_fd fd(openat(destination, name,
                          O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    created = false;
    fd.reset(openat(destination, name,
                    O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return found::foreign;  // a link, a folder, something not ours to open
  }
  if (!fd) return found::none;
  // Only a record is written to: anything else under its name belongs to someone else.
  qm_run_record seen;
  if (!created && check_record(fd.get(), &seen) != found::read) return found::foreign;
  if (created && !private_file(fd.get())) return found::none;
  // A line an earlier crash cut short must not swallow this one.
  struct stat st;
  // An empty file counts as ending in a line feed. Putting one in front of its first line would
  // leave a blank line, for which line_fits() rejects the whole record.
  char last = '\n';
  if (fstat(fd.get(), &st) != 0 ||
      (st.st_size > 0 && pread(fd.get(), &last, 1, st.st_size - 1) != 1))
    return found::none;
  // A torn "stage 12ab" thus becomes a line of its own, which parse_line() drops for having fewer
  // than 32 digits.
  if (last != '\n' && !write_all(fd.get(), "\n", 1)) return found::none;
  if (!write_all(fd.get(), line, strlen(line)) || fsync(fd.get()) != 0) return found::none;
  // The record's name must outlive a crash as surely as what it records.
  if (created && fsync(destination) != 0) return found::none;
  return found::read;
}

// Stage lines add up, while a later publish or claim line replaces the earlier one. Fields are set
// only after the whole line has passed, so a bad publish line leaves the last good one in place.
void parse_line(const char* line, size_t n, qm_run_record* out) {
  std::string text(line, n);
  if (text.rfind("stage ", 0) == 0) {
    std::string hex = text.substr(6);
    if (hex.size() == kStageHex && lower_hex(hex.data(), hex.size())) out->stages.push_back(hex);
    return;
  }
  if (text.rfind("claim ", 0) == 0) {
    std::string name = text.substr(6);
    if (!name.empty() && name.size() < 256 && name.find('/') == std::string::npos)
      out->claim = name;
    return;
  }
  if (text.rfind("publish ", 0) != 0) return;
  // "publish <size> <64 hex> <name>"
  const char* p = text.c_str() + 8;
  char* end = nullptr;
  // strtoull would skip blanks and take a sign, reading "-1" as 18446744073709551615, so the first
  // character must be a digit.
  if (*p < '0' || *p > '9') return;
  errno = 0;
  unsigned long long size = strtoull(p, &end, 10);
  // end points at the blank after the size, end[1] to end[64] are the digits, end[65] is the
  // second blank and the name starts at end + 66. The 66 bytes asked for are 64 digits, a blank
  // and at least one byte of name.
  if (errno != 0 || *end != ' ' || strlen(end + 1) < 66 || end[65] != ' ') return;
  const char* hex = end + 1;
  const char* name = end + 66;
  if (!lower_hex(hex, 64) || !qm_job_file_name_ok(name, strlen(name))) return;
  // Two digits make one byte: "a7" gives 10 << 4 | 7, which is 167.
  for (int i = 0; i < 32; ++i)
    out->sha256[i] = uint8_t(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  out->published = true;
  out->size = size;
  out->file_name = name;
}

// Whether a line is a record line, or the start of one that a crash cut short: every record
// line begins with its word, and a stage line holds nothing but its hexadecimal digits.
bool line_fits(const char* line, size_t n) {
  if (n == 0 || memchr(line, '\0', n)) return false;
  for (const char* word : {"stage ", "publish ", "claim "}) {
    const size_t w = strlen(word);
    // A line shorter than the word fits when it is the start of it: "sta" fits "stage ", "stx"
    // fits no word.
    if (n < w) {
      if (memcmp(line, word, n) == 0) return true;
      continue;
    }
    if (memcmp(line, word, w) != 0) continue;
    if (word[0] != 's') return true;
    // Up to 32 digits rather than exactly 32, so that a stage line cut short does not make the
    // record foreign.
    return n - w <= kStageHex && lower_hex(line + w, n - w);
  }
  return false;
}

// A record is the user's own private regular file of at most QM_RUN_RECORD_MAX bytes whose
// every line fits the record format; anything else under a record's name is foreign.
found check_record(int fd, qm_run_record* out) {
  *out = qm_run_record{};
  struct stat st;
  // The size is bounded before the buffer is allocated from it.
  if (!private_file(fd) || fstat(fd, &st) != 0 || uint64_t(st.st_size) > QM_RUN_RECORD_MAX)
    return found::foreign;
  std::string text(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = pread(fd, text.data() + got, text.size() - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  // A read error, or a file that shrank while it was read, ends here.
  if (got != text.size()) return found::foreign;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!line_fits(text.data() + start, end - start)) return found::foreign;
    start = end + 1;
  }
  qm_run_record_parse(text.data(), text.size(), out);
  return found::read;
}

found read_record(int destination, uint32_t id, qm_run_record* out) {
  *out = qm_run_record{};
  char name[32];
  record_name(id, name);
  qm::unique_fd fd(
      openat(destination, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Only a missing name means no record. Any other failed open counts as foreign, such as the one
  // O_NOFOLLOW causes on a symbolic link.
  if (!fd) return errno == ENOENT ? found::none : found::foreign;
  return check_record(fd.get(), out);
}

}  // namespace

void qm_run_record_parse(const char* text, size_t length, qm_run_record* out) {
  *out = qm_run_record{};
  size_t start = 0;
  while (start < length) {
    const void* lf = memchr(text + start, '\n', length - start);
    if (!lf) break;  // cut short by a crash
    const size_t end = size_t(static_cast<const char*>(lf) - text);
    // parse_line() handles a publish line as a C string, which would end at an embedded NUL, so
    // such a line is skipped.
    if (memchr(text + start, '\0', end - start) == nullptr) parse_line(text + start, end - start, out);
    start = end + 1;
  }
}

bool qm_run_record_stage(int destination, uint32_t id, const char* stage_hex) {
  if (!stage_hex || strlen(stage_hex) != kStageHex || !lower_hex(stage_hex, kStageHex)) return false;
  char line[64];
  snprintf(line, sizeof line, "stage %s\n", stage_hex);
  return append(destination, id, line) == found::read;
}

bool qm_run_record_publish(int destination, uint32_t id, const char* file_name, uint64_t size,
                           const uint8_t sha256[32]) {
  if (!file_name || !qm_job_file_name_ok(file_name, strlen(file_name))) return false;
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", sha256[i]);
  // Around the name a line takes at most 8 + 20 + 1 + 64 + 1 + 1 = 95 bytes, plus the NUL, which
  // leaves 304 for the name.
  char line[400];
  snprintf(line, sizeof line, "publish %" PRIu64 " %s %s\n", size, hex, file_name);
  return append(destination, id, line) == found::read;
}

bool qm_run_record_claim(int destination, uint32_t id, const char* name) {
  // A line feed would end the line early and turn the rest of the name into a line of its own.
  if (!name || !name[0] || strlen(name) > 255 || strchr(name, '/') || strchr(name, '\n'))
    return false;
  std::string line = std::string("claim ") + name + "\n";
  return append(destination, id, line.c_str()) == found::read;
}

bool qm_run_record_read(int destination, uint32_t id, qm_run_record* out) {
  return read_record(destination, id, out) == found::read;
}

// Folders go first and the record last, so a crash in between leaves the list for another try. If
// no record could be read, stages is empty and nothing is removed.
void qm_run_record_clear(int destination, uint32_t id, bool forget) {
  qm_run_record record;
  const found f = read_record(destination, id, &record);
  bool kept = false;
  for (const std::string& hex : record.stages) {
    const std::string stage = kStagePrefix + hex;
    if (qm_download_resume_discard_at(destination, stage.c_str()) != QM_DL_OK) kept = true;
  }
  if (!forget || kept || f != found::read) return;
  char name[32];
  record_name(id, name);
  unlinkat(destination, name, 0);
}

bool qm_run_record_foreign(int destination, uint32_t id) {
  qm_run_record record;
  return read_record(destination, id, &record) == found::foreign;
}

std::vector<uint32_t> qm_run_record_list(int destination) {
  std::vector<uint32_t> ids;
  // The listing takes a descriptor of its own; it starts at the folder's first entry.
  const int fd = openat(destination, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success the stream owns fd and closedir() closes it; on failure it is still this function's
  // to close.
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return ids;
  }
  const size_t prefix = strlen(QM_RUN_RECORD_PREFIX);
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, QM_RUN_RECORD_PREFIX, prefix) != 0) continue;
    const char* rest = e->d_name + prefix;
    uint32_t id = 0;
    // A leading zero is refused so that a job has one spelling, the one record_name() writes:
    // "007" is not taken for job 7.
    if (qm_job_number_parse(rest, strlen(rest), &id) && rest[0] != '0') ids.push_back(id);
  }
  closedir(d);
  return ids;
}

// The answer other also covers a failed open, read or hash, so same is given only after every byte
// was hashed and matched.
qm_published_file qm_published_file_check(int destination, const char* name, uint64_t size,
                                          const uint8_t sha256[32], bool (*stop)(void*),
                                          void* stop_arg) {
  qm::unique_fd fd(openat(destination, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size)
    return qm_published_file::other;
  qm::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return qm_published_file::other;
  std::vector<uint8_t> buffer(kPiece);
  uint64_t done = 0;
  while (done < size) {
    if (stop && stop(stop_arg)) return qm_published_file::stopped;
    // Reading stops at the recorded size: 600000 bytes are taken as 262144, 262144 and 75712.
    const size_t want = size - done < buffer.size() ? size_t(size - done) : buffer.size();
    ssize_t r = pread(fd.get(), buffer.data(), want, off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(r)) != 1)
      return qm_published_file::other;
    done += uint64_t(r);
  }
  uint8_t digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32)
    return qm_published_file::other;
  return memcmp(digest, sha256, 32) == 0 ? qm_published_file::same : qm_published_file::other;
}
