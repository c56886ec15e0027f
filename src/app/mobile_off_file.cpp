// "mobile-data-off.txt": the phones whose mobile data the user switched off, one interface
// name a line. The window reads the first 64 KiB and takes at most eight names; a save writes
// the list and keeps, byte for byte, whatever part of the file the list took nothing of, so
// that no name the window did not read is lost by a change of another one.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>

#include "app/transfer_glue.h"
#include "platform/raii.h"
#include "ui/core/state_file.h"

namespace {

// The start of "mobile-data-off.txt" that is read: enough for the list, and a file that
// grew past it does not hold the window up. What lies beyond is kept, not read.
constexpr size_t kMobileOffCap = 64 * 1024;
constexpr size_t kMobileOffLine = 255;  // a longer line holds no name

// The names taken from the file, and what its reading noticed.
struct mobile_off_list {
  uint64_t count = 0;
  char names[QM_GUI_MOBILE_OFF][32] = {};
  bool skipped = false;  // a line that is not UTF-8 was skipped
  bool cut = false;      // the cap ended the reading before the list was full
};

// Takes one line (without its line feed) into the list; true once the list is full.
bool mobile_off_line(mobile_off_list* l, const char* text, size_t length) {
  if (length > kMobileOffLine) return false;
  // A line that is not UTF-8 text (a NUL byte counts as none) names no phone: it alone is
  // skipped, and the tab says so, since the phone it meant now shows its mobile data allowed.
  // The other names still count.
  if (memchr(text, '\0', length) || qm_app_utf16_units(text, length) < 0) {
    l->skipped = true;
    return false;
  }
  while (length && (text[0] == ' ' || text[0] == '\t')) ++text, --length;
  // A carriage return before the line feed (a file saved by an editor that ends lines so)
  // goes with the trailing blanks: left on, it would name no phone.
  while (length && (text[length - 1] == ' ' || text[length - 1] == '\t' ||
                    text[length - 1] == '\r'))
    --length;
  if (length == 0 || qm_app_utf16_units(text, length) > 31) return false;
  char* slot = l->names[l->count++];
  memcpy(slot, text, length < 31 ? length : 31);
  return l->count >= QM_GUI_MOBILE_OFF;
}

// Reads the list out of the first n bytes of the file (whole: the file holds no more). Returns
// the offset of the first byte the list did not take: the end, or the line after the eighth
// name, or the line the cap cut.
uint64_t mobile_off_scan(mobile_off_list* l, const char* bytes, size_t n, bool whole) {
  size_t start = 0;
  // A byte-order mark before the first name (a file saved by another editor) is no part of it.
  if (n >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) start = 3;
  for (size_t i = start; i < n; ++i) {
    if (bytes[i] != '\n') continue;
    const bool full = mobile_off_line(l, bytes + start, i - start);
    start = i + 1;
    if (full) return start;
  }
  if (!whole) {
    l->cut = true;
    return start;
  }
  if (start < n) mobile_off_line(l, bytes + start, n - start);  // the last line, unended
  return n;
}

// Reads up to `want` bytes from the start of fd; -1 on a read error.
ssize_t read_head(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t r = pread(fd, buf + got, want - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// Scans the open file into l; false on a read error or no memory.
bool mobile_off_load(int fd, mobile_off_list* l, uint64_t* rest) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kMobileOffCap + 1]);
  if (!buf) return false;
  const ssize_t n = read_head(fd, buf.get(), kMobileOffCap + 1);
  if (n < 0) return false;
  const bool whole = size_t(n) <= kMobileOffCap;
  *rest = mobile_off_scan(l, buf.get(), whole ? size_t(n) : kMobileOffCap, whole);
  return true;
}

void mobile_off_identity(const struct stat& st, qm_mobile_off_file* f) {
  f->present = true;
  f->dev = uint64_t(st.st_dev);
  f->ino = uint64_t(st.st_ino);
  f->size = uint64_t(st.st_size);
  f->mtime_s = int64_t(st.st_mtim.tv_sec);
  f->mtime_ns = int64_t(st.st_mtim.tv_nsec);
}

bool mobile_off_same(const qm_mobile_off_file& a, const qm_mobile_off_file& b) {
  return a.present && b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns;
}

}  // namespace

void qm_mobile_off_read(qm_gui_download* view, const char* path, qm_mobile_off_file* file) {
  view->mobile_off_count = 0;
  memset(view->mobile_off, 0, sizeof view->mobile_off);
  view->mobile_off_skipped = false;
  view->mobile_off_cut = false;
  qm_mobile_off_file f;
  int fd = -1;
  // Like every state file, a link to a file of this user (as dotfile managers keep it) is read
  // through, and a save replaces that file beside itself. Its size refuses nothing: what lies
  // past the part that is read is kept by a save.
  if (qm_state_file_open(path, UINT64_MAX, &fd, qm_state_link::follow_own) ==
      qm_state_open::ok) {
    qm::unique_fd guard(fd);
    struct stat st;
    mobile_off_list l;
    uint64_t rest = 0;
    // An unreadable file stands as if there were none, but it is no file this window read:
    // a save then refuses to replace it.
    if (fstat(fd, &st) == 0 && mobile_off_load(fd, &l, &rest)) {
      view->mobile_off_count = l.count;
      memcpy(view->mobile_off, l.names, sizeof view->mobile_off);
      view->mobile_off_skipped = l.skipped;
      view->mobile_off_cut = l.cut;
      mobile_off_identity(st, &f);
      f.rest = rest;
      f.cut = l.cut;
    }
  }
  if (file) *file = f;
}

bool qm_mobile_off_write(const qm_gui_download* view, const char* path, qm_mobile_off_file* file) {
  qm_mobile_off_file read_before;
  if (!file) file = &read_before;
  int fd = -1;
  const qm_state_open opened =
      qm_state_file_open(path, UINT64_MAX, &fd, qm_state_link::follow_own);
  // A file there that cannot be read is not replaced: the names it may hold would be lost.
  if (opened == qm_state_open::refused) return false;
  qm::unique_fd guard(fd);
  // The list stands for the part of the file that was read; the rest (the lines past the
  // eighth name, or past the part that is read) follows it unchanged. When the file is no
  // longer the one read or last written here (changed by hand meanwhile), its own parts count.
  qm_mobile_off_file now;
  if (opened == qm_state_open::ok) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    mobile_off_identity(st, &now);
    if (mobile_off_same(now, *file)) {
      now.rest = file->rest;
      now.cut = file->cut;
    } else {
      mobile_off_list l;
      if (!mobile_off_load(fd, &l, &now.rest)) return false;
      now.cut = l.cut;
    }
  }
  qm_state_writer w;
  if (!w.begin(path, qm_state_link::follow_own)) return false;
  uint64_t written = 0;
  for (uint64_t i = 0; i < view->mobile_off_count && i < QM_GUI_MOBILE_OFF; ++i) {
    const size_t n = strnlen(view->mobile_off[i], 31);
    w.put(view->mobile_off[i], n);
    w.put("\n", 1);
    written += n + 1;
  }
  if (now.present && now.rest < now.size) {
    // Shorter than it was a moment ago: nothing is replaced.
    if (!w.put_rest(fd, now.rest, now.size)) return false;
  } else {
    now.cut = false;
  }
  if (!w.commit()) return false;
  // What the list stands for in the new file: its own lines.
  qm_mobile_off_file saved;
  struct stat st;
  if (stat(path, &st) == 0) mobile_off_identity(st, &saved);
  saved.rest = written;
  saved.cut = now.cut;
  *file = saved;
  return true;
}

