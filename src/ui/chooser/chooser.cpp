// Folder and file chooser: listing, navigation, folder creation, keys and clicks.
#include "ui/chooser/chooser.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <new>

#include "ui/core/edit.h"
#include "ui/core/text.h"

namespace {

// Runs a modal chooser over one qm_folder_browser: it reads a folder into a qm_fb_scan, copies
// that into the browser's rows, and turns keys and clicks into moves, folder creation or a choice.
// qm_fb_prepare must run first, since it sets the path and resets the state that later calls rely
// on. Each navigation changes b->path, then either lists at once or hands over to scan_fn, whose
// result comes back through qm_fb_apply_current. Folders come before files in the rows, with
// folder_count as the border. Input handlers report QM_FB_CHOSEN, QM_FB_CANCELLED or QM_FB_NOTHING
// to the caller.
constexpr size_t kMaxPath = QM_FB_PATH_CAP - 1;  // 4,096 bytes
constexpr size_t kMaxName = QM_FB_NAME_CAP - 1;  // 255 bytes
// Upper bound on the folders qm_fb_prepare tries while climbing from a start path that does not
// exist.
constexpr int kStartCandidates = 64;
// Rows in view without the naming field; scrolling, paging and the hit test in qm_fb_pointer have
// to agree on this number.
constexpr uint64_t kPage = 10;

// folder + "/" + name (no "/" after the root); false when the result would not fit.
bool join(char (&out)[QM_FB_PATH_CAP], const char* folder, const char* name) {
  const size_t a = strnlen(folder, QM_FB_PATH_CAP), b = strnlen(name, QM_FB_PATH_CAP);
  const bool root = strcmp(folder, "/") == 0;
  // "/usr" and "lib" give 4 + 1 + 3 = 8 bytes; "/" and "usr" give 1 + 0 + 3 = 4. The check comes
  // before the first write, so a refused join leaves out untouched.
  const size_t total = a + (root ? 0 : 1) + b;
  if (total < 1 || total > kMaxPath) return false;
  memcpy(out, folder, a);
  size_t at = a;
  if (!root) out[at++] = '/';
  memcpy(out + at, name, b);
  out[total] = 0;
  return true;
}

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
  // Longer text is cut to N - 1 bytes without an error, so callers that must not lose bytes check
  // the length beforehand, as join does.
  const size_t n = strnlen(src, N - 1);
  memmove(dst, src, n);
  dst[n] = 0;
}

// Names that differ only in case compare equal, and qsort leaves the order of equal items open.
int by_name(const void* a, const void* b) {
  return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

bool is_dir(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder and a dangling link does
  // not.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void take(qm_fb_scan* scan, const char* name) {
  if (scan->count >= QM_FB_MAX_ENTRIES) {
    // A full list drops the name but records the loss, so the scan can still finish with the rows
    // it has.
    scan->truncated = true;
    return;
  }
  set_text(scan->names[scan->count++], name);
}

// The leading dot test hides dot files and also keeps "." and ".." out of the rows; going up is
// qm_fb_parent's job.
bool listable(const char* name) { return name[0] != '.' && strlen(name) <= kMaxName; }

// Refuses the same leading dot that listable hides, because a folder created with one would not
// show up in the new listing.
bool valid_name(const char* name) { return name[0] && name[0] != '.' && !strchr(name, '/'); }

// Moves the window by the least amount that shows the selection. With scroll 0 and selected 12 the
// window starts at 12 - 9 = 3 and shows rows 3 to 12.
void scroll_into_view(qm_folder_browser* b) {
  if (b->selected < b->scroll)
    b->scroll = b->selected;
  else if (b->selected >= b->scroll + kPage)
    b->scroll = b->selected - (kPage - 1);
}

void reselect(qm_folder_browser* b, const char* name) {
  if (!name[0] || b->count == 0) return;
  const uint64_t n = b->count < QM_FB_MAX_ENTRIES ? b->count : QM_FB_MAX_ENTRIES;
  // n doubles as "not found", since valid rows run from 0 to n - 1.
  uint64_t hit = n;
  for (uint64_t i = 0; i < n && hit == n; ++i)
    if (strcmp(b->names[i], name) == 0) hit = i;
  // A file system may hand back an accented name in another Unicode form than the one asked for,
  // so a failed byte match is retried with both sides decomposed. The exact pass goes first so
  // that an identical name wins over a merely equivalent one.
  if (hit == n) {
    char want[512], have[512];
    qm_fb_norm_nfd(want, name);
    for (uint64_t i = 0; i < n && hit == n; ++i) {
      qm_fb_norm_nfd(have, b->names[i]);
      if (strcmp(want, have) == 0) hit = i;
    }
  }
  // Without a match the selection and scroll stay as the caller left them.
  if (hit == n) return;
  b->selected = hit;
  scroll_into_view(b);
}

// Marks a listing as asked for; the shell lists in the background and applies the result.
void request_scan(qm_folder_browser* b) {
  // The new number makes results of earlier requests stale for qm_fb_apply_current. Path,
  // reselect_name and revert must be set before this call, because scan_fn receives the browser as
  // it stands here.
  ++b->generation;
  b->scanning = true;
  b->error = 0;
  b->scan_fn(b, b->scan_ctx);
}

bool list_with_reselect(qm_folder_browser* b, const char* name) {
  char keep[QM_FB_NAME_CAP];
  set_text(keep, name);
  // With revert off, a failed listing keeps the new path and shows its error. The stored name is
  // cleared because the selection is restored from keep after the listing.
  b->revert = false;
  b->reselect_name[0] = 0;
  const bool ok = qm_fb_list(b);
  reselect(b, keep);
  return ok;
}

// The caller vouches for index. Both failures empty chosen and leave the chooser open with an
// error, so an earlier choice cannot linger.
int32_t choose_file(qm_folder_browser* b, uint64_t index) {
  char full[QM_FB_PATH_CAP];
  if (!join(full, b->path, b->names[index])) {
    b->chosen[0] = 0;
    b->error = ENAMETOOLONG;
    return QM_FB_NOTHING;
  }
  // The whole path is checked, not just the file name, because a folder above it may hold the
  // unusable bytes.
  if (!qm_fb_name_usable(full)) {
    b->chosen[0] = 0;
    b->error = EILSEQ;
    return QM_FB_NOTHING;
  }
  set_text(b->chosen, full);
  b->open = false;
  return QM_FB_CHOSEN;
}

int32_t activate_row(qm_folder_browser* b, uint64_t index) {
  if (qm_fb_is_file(b, index)) return choose_file(b, index);
  qm_fb_enter(b, index);
  return QM_FB_NOTHING;
}

int32_t use(qm_folder_browser* b) {
  // Nothing can be confirmed while rows are pending or after a listing that did not complete.
  if (b->scanning || !b->complete) return QM_FB_NOTHING;
  // In folder mode the answer is the open folder, b->path, not the highlighted row; chosen is left
  // alone. In file mode the highlighted row must be a file.
  if (!b->mode) {
    if (!qm_fb_name_usable(b->path)) {
      b->error = EILSEQ;
      return QM_FB_NOTHING;
    }
    b->open = false;
    return QM_FB_CHOSEN;
  }
  return qm_fb_is_file(b, b->selected) ? choose_file(b, b->selected) : QM_FB_NOTHING;
}

int32_t press(qm_folder_browser* b, int32_t control) {
  // During a scan the rows still belong to the earlier folder, so the controls wait; Cancel must
  // keep working in case the listing is slow.
  if (b->scanning && control != QM_FB_FOCUS_CANCEL) return QM_FB_NOTHING;
  switch (control) {
    case QM_FB_FOCUS_LIST:
      if (b->count == 0 || b->selected >= b->count) return QM_FB_NOTHING;
      return activate_row(b, b->selected);
    case QM_FB_FOCUS_UP:
      qm_fb_parent(b);
      return QM_FB_NOTHING;
    case QM_FB_FOCUS_HOME:
      qm_fb_go_home(b);
      return QM_FB_NOTHING;
    case QM_FB_FOCUS_NEW:
      b->naming = true;
      memset(b->new_name, 0, sizeof b->new_name);
      b->error = 0;
      return QM_FB_NOTHING;
    case QM_FB_FOCUS_USE:
      return use(b);
    case QM_FB_FOCUS_CANCEL:
      b->open = false;
      return QM_FB_CANCELLED;
    default:
      return QM_FB_NOTHING;
  }
}

void button_key(qm_folder_browser* b, int32_t key) {
  const int32_t f = b->focus;
  switch (key) {
    case QM_FB_KEY_UP:
      if (f == QM_FB_FOCUS_USE || f == QM_FB_FOCUS_CANCEL) {
        b->focus = QM_FB_FOCUS_LIST;
        // Coming up from the bottom buttons lands on the last row, the nearest one. Coming down
        // from the top buttons keeps the row selected before.
        if (b->count) b->selected = b->count - 1;
        scroll_into_view(b);
      }
      break;
    case QM_FB_KEY_DOWN:
      if (f >= QM_FB_FOCUS_UP && f <= QM_FB_FOCUS_NEW) {
        b->focus = QM_FB_FOCUS_LIST;
        scroll_into_view(b);
      }
      break;
    case QM_FB_KEY_LEFT:
      // Stepping by one relies on UP, HOME, NEW and USE, CANCEL being consecutive values. UP and
      // USE are left out here as the left ends of their button rows.
      if (f == QM_FB_FOCUS_HOME || f == QM_FB_FOCUS_NEW || f == QM_FB_FOCUS_CANCEL)
        b->focus = f - 1;
      break;
    case QM_FB_KEY_RIGHT:
      if (f == QM_FB_FOCUS_UP || f == QM_FB_FOCUS_HOME || f == QM_FB_FOCUS_USE) b->focus = f + 1;
      break;
    default:
      break;
  }
}

void list_key(qm_folder_browser* b, int32_t key) {
  // The zero case keeps the unsigned subtraction from wrapping on an empty list.
  const uint64_t last = b->count ? b->count - 1 : 0;
  switch (key) {
    case QM_FB_KEY_UP:
      if (b->count == 0 || b->selected == 0)
        b->focus = QM_FB_FOCUS_UP;
      else
        --b->selected;
      break;
    case QM_FB_KEY_DOWN:
      if (b->count == 0 || b->selected >= last)
        b->focus = QM_FB_FOCUS_USE;
      else
        ++b->selected;
      break;
    case QM_FB_KEY_LEFT:
      // Left and Right return without the scroll step at the end, since navigation sets selection
      // and scroll itself.
      qm_fb_parent(b);
      return;
    case QM_FB_KEY_RIGHT:
      if (b->count && b->selected < b->count && !qm_fb_is_file(b, b->selected))
        qm_fb_enter(b, b->selected);
      return;
    case QM_FB_KEY_PAGE_UP:
      b->selected = b->selected > kPage ? b->selected - kPage : 0;
      break;
    case QM_FB_KEY_PAGE_DOWN:
      if (b->count == 0) return;
      // With 25 rows and row 17 selected, 27 is past the end, so the selection stops at row 24.
      b->selected = b->selected + kPage < last ? b->selected + kPage : last;
      break;
    default:
      return;
  }
  scroll_into_view(b);
}

bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Writes the decomposed form of one code point, or returns false when it has none.
bool decompose(uint32_t cp, char* base, uint32_t* mark) {
  static constexpr uint16_t kLatin1Marks[32] = {
      // U+00C0 to U+00DF: 0 where the letter is copied as it is.
      0x300, 0x301, 0x302, 0x303, 0x308, 0x30A, 0,     0x327,  // À Á Â Ã Ä Å Æ Ç
      0x300, 0x301, 0x302, 0x308, 0x300, 0x301, 0x302, 0x308,  // È É Ê Ë Ì Í Î Ï
      0,     0x303, 0x300, 0x301, 0x302, 0x303, 0x308, 0,      // Ð Ñ Ò Ó Ô Õ Ö ×
      0,     0x300, 0x301, 0x302, 0x308, 0,     0,     0};     // Ø Ù Ú Û Ü Ý Þ ß
  static constexpr char kLatin1Base[] = "AAAAAA?CEEEEIIII?NOOOOO??UUUU???";
  if ((cp >= 0xC0 && cp <= 0xDF) || (cp >= 0xE0 && cp <= 0xFF)) {
    // Both cases share one table of 32 slots. U+00E9 gives 0xE9 - 0xE0 = 9, which is base 'E' with
    // mark 0x301; adding 0x20 makes the base 'e'.
    const uint32_t i = (cp & 0xFF) - (cp >= 0xE0 ? 0xE0 : 0xC0);
    if (!kLatin1Marks[i]) return false;
    *base = static_cast<char>(kLatin1Base[i] + (cp >= 0xE0 ? 0x20 : 0));
    *mark = kLatin1Marks[i];
    return true;
  }
  struct polish {
    uint32_t cp;
    char base;
    uint16_t mark;
  };
  static constexpr polish kPolish[] = {
      {0x104, 'A', 0x328}, {0x106, 'C', 0x301}, {0x118, 'E', 0x328}, {0x143, 'N', 0x301},
      {0x15A, 'S', 0x301}, {0x179, 'Z', 0x301}, {0x17B, 'Z', 0x307}};
  for (const polish& p : kPolish) {
    // In these pairs the small letter directly follows the capital: 0x105 is 0x104 + 1 and yields
    // 'a' with mark 0x328.
    if (cp == p.cp || cp == p.cp + 1) {
      *base = static_cast<char>(p.base + (cp == p.cp ? 0 : 0x20));
      *mark = p.mark;
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes errno values as stored in b->error. Codes without a case, such as ENAMETOOLONG, ENOMEM and
// EIO, fall through to the general message.
const char* qm_fb_error_message(int32_t error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return "NO PERMISSION FOR THIS FOLDER (ALLOW IT IF YOUR SYSTEM ASKS)";
    case ENOENT:
      return "FOLDER NOT FOUND";
    case EEXIST:
      return "A FOLDER WITH THIS NAME ALREADY EXISTS";
    case EINVAL:
      return "NOT A VALID FOLDER NAME";
    case EILSEQ:
      return "THIS NAME HOLDS CONTROL CHARACTERS; RENAME IT TO USE IT";
    case ENOSYS:
      return "FOLDER LIST NOT AVAILABLE ON THIS SYSTEM YET";
    default:
      return "CANNOT OPEN THIS FOLDER";
  }
}

bool qm_fb_name_usable(const char* name) {
  return name && qm_field_bytes_ok(name, strlen(name));
}

// Builds a comparison key for reselect, not a name to show or open. Code points that decompose
// does not know are copied byte for byte.
void qm_fb_norm_nfd(char out[512], const char* in) {
  size_t n = 0;
  out[0] = 0;
  if (!in) return;
  while (*in) {
    uint32_t cp;
    const size_t len = qm_utf8_decode(in, &cp);
    char piece[4];
    size_t plen;
    char base;
    uint32_t mark;
    if (decompose(cp, &base, &mark)) {
      piece[0] = base;
      // The marks in the tables lie between 0x300 and 0x328, so two UTF-8 bytes are enough: 0x301
      // becomes 0xCC 0x81.
      piece[1] = static_cast<char>(0xC0 | (mark >> 6));
      piece[2] = static_cast<char>(0x80 | (mark & 0x3F));
      plen = 3;
    } else {
      memcpy(piece, in, len);
      plen = len;
    }
    // Stops before a piece that would not fit, so no character is split. A 255-byte name stays
    // below the limit: each decomposed letter grows from 2 to 3 bytes, at most 127 * 3 + 1 = 382.
    if (n + plen > 511) break;
    memcpy(out + n, piece, plen);
    n += plen;
    in += len;
  }
  out[n] = 0;
}

// Touches no browser state, just the scan it is given, which is what lets it run apart from the
// interface. False means the folder could not be opened, with the reason in scan->error.
bool qm_fb_scan_path(const char* path, int32_t mode, qm_fb_scan* scan) {
  if (!scan) return false;
  scan->count = scan->folder_count = 0;
  scan->truncated = scan->complete = false;
  scan->error = 0;
  if (!path) {
    scan->error = EINVAL;
    return false;
  }
  DIR* dir = opendir(path);
  if (!dir) {
    scan->error = errno ? errno : EIO;
    return false;
  }
  char full[QM_FB_PATH_CAP];
  while (const dirent* e = readdir(dir)) {
    if (!listable(e->d_name)) continue;
    if (e->d_type == DT_DIR) {
      // d_type saves a stat call for plain folders. Links and file systems that report no type
      // need the stat through is_dir.
      take(scan, e->d_name);
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      if (join(full, path, e->d_name) && is_dir(full)) take(scan, e->d_name);
    }
  }
  qsort(scan->names, scan->count, QM_FB_NAME_CAP, by_name);
  // Fixes the border before any file is added; qm_fb_is_file relies on it.
  scan->folder_count = scan->count;
  if (mode == QM_FB_FILE) {
    // Files need a second pass so that folders fill the capped list first and each group can be
    // sorted on its own.
    rewinddir(dir);
    while (const dirent* e = readdir(dir)) {
      if (!listable(e->d_name) || !join(full, path, e->d_name)) continue;
      struct stat st;
      if (stat(full, &st) == 0 && S_ISREG(st.st_mode)) take(scan, e->d_name);
    }
    qsort(scan->names[scan->folder_count], scan->count - scan->folder_count, QM_FB_NAME_CAP,
          by_name);
  }
  closedir(dir);
  scan->complete = true;
  return true;
}

// Sets up the state but reads no rows: the browser is left open and scanning until a result is
// applied.
void qm_fb_prepare(qm_folder_browser* b, const char* start, const char* home, int32_t mode) {
  if (!b) return;
  ++b->generation;
  b->mode = mode == QM_FB_FILE;
  memset(b->chosen, 0, sizeof b->chosen);
  memset(b->new_name, 0, sizeof b->new_name);
  b->folder_count = 0;
  b->open = true;
  b->naming = b->truncated = b->complete = false;
  b->error = b->focus = 0;
  b->count = b->selected = b->scroll = 0;
  b->scanning = true;
  b->revert = false;
  b->reselect_name[0] = 0;
  const size_t hl = home ? strnlen(home, QM_FB_PATH_CAP) : 0;
  // A missing, empty or overlong home becomes "/", so b->path always gets a value below.
  set_text(b->home, hl >= 1 && hl <= kMaxPath ? home : "/");

  bool found = false;
  const size_t sl = start ? strnlen(start, QM_FB_PATH_CAP) : 0;
  // Only absolute starts: every later join builds on an absolute folder.
  if (sl >= 1 && sl <= kMaxPath && start[0] == '/') {
    char cand[QM_FB_PATH_CAP];
    set_text(cand, start);
    // Climbs to the nearest folder that exists: with "/a/b/c" gone it tries "/a/b", then "/a",
    // then "/". If that fails, home is used.
    for (int i = 0; i < kStartCandidates && !found; ++i) {
      size_t len = strlen(cand);
      while (len > 1 && cand[len - 1] == '/') cand[--len] = 0;  // "a/b/" is "a/b"
      if (is_dir(cand)) {
        set_text(b->path, cand);
        found = true;
        break;
      }
      char* slash = strrchr(cand, '/');
      if (!slash) break;
      if (slash == cand) {
        if (cand[1] == 0) break;  // "/" itself was tried
        // Cutting at the first slash would leave an empty string, so the root slash is kept.
        cand[1] = 0;
      } else {
        *slash = 0;
      }
    }
  }
  if (!found) set_text(b->path, b->home);
}

// Applies a scan without asking whether it is still wanted; background results go through
// qm_fb_apply_current. Returns whether the listing completed.
bool qm_fb_apply(qm_folder_browser* b, const qm_fb_scan* scan) {
  if (!b || !scan) return false;
  const bool revert = b->revert;
  char name[QM_FB_NAME_CAP];
  // The pending request is copied and cleared first, so it cannot affect a later listing.
  set_text(name, b->reselect_name);
  b->reselect_name[0] = 0;
  b->scanning = b->revert = false;
  // A folder that could not be entered leaves the old rows in place. The path goes back to match
  // them, and the folder that failed is selected again.
  if (revert && !scan->complete) {
    set_text(b->path, b->previous);
    b->error = scan->error;
    reselect(b, name);
    return false;
  }
  b->selected = b->scroll = 0;
  const uint64_t count = scan->count < QM_FB_MAX_ENTRIES ? scan->count : QM_FB_MAX_ENTRIES;
  b->count = count;
  b->folder_count = scan->folder_count < count ? scan->folder_count : count;
  b->truncated = scan->truncated;
  b->complete = scan->complete;
  b->error = scan->error;
  for (uint64_t i = 0; i < count; ++i) set_text(b->names[i], scan->names[i]);
  // After entering a folder the stored name belongs to the parent's rows, so it is used only when
  // going up or after creating a folder.
  if (scan->complete && !revert) reselect(b, name);
  return scan->complete;
}

bool qm_fb_apply_current(qm_folder_browser* b, uint32_t generation, const char* path,
                         const qm_fb_scan* scan, bool* applied) {
  // A late result counts only if the chooser is still open, still waiting, and on the same request
  // and path. applied tells a discarded result from one that was applied but had failed, as both
  // return false.
  const bool current = b && scan && path && b->open && b->scanning && b->generation == generation &&
                       strncmp(b->path, path, sizeof b->path) == 0;
  if (applied) *applied = current;
  return current && qm_fb_apply(b, scan);
}

bool qm_fb_list(qm_folder_browser* b) {
  if (!b) return false;
  // Also outdates any background scan still on its way.
  ++b->generation;
  std::unique_ptr<qm_fb_scan> scan(new (std::nothrow) qm_fb_scan);
  if (!scan) {
    static const qm_fb_scan kEmpty{};  // nothing listed; 12 reads "CANNOT OPEN THIS FOLDER"
    b->revert = false;
    qm_fb_apply(b, &kEmpty);
    // Set after the apply, which copies the empty scan's error of 0.
    b->error = ENOMEM;
    return false;
  }
  qm_fb_scan_path(b->path, b->mode ? QM_FB_FILE : QM_FB_FOLDER, scan.get());
  return qm_fb_apply(b, scan.get());
}

bool qm_fb_open(qm_folder_browser* b, const char* start, const char* home) {
  // The first listing runs at once, even when scan_fn is set.
  qm_fb_prepare(b, start, home, QM_FB_FOLDER);
  return qm_fb_list(b);
}

bool qm_fb_open_file(qm_folder_browser* b, const char* start, const char* home) {
  qm_fb_prepare(b, start, home, QM_FB_FILE);
  return qm_fb_list(b);
}

bool qm_fb_enter(qm_folder_browser* b, uint64_t index) {
  if (!b || b->scanning || index >= b->count || index >= QM_FB_MAX_ENTRIES ||
      qm_fb_is_file(b, index))
    return false;
  char full[QM_FB_PATH_CAP];
  if (!join(full, b->path, b->names[index])) return false;
  // Nothing in a folder whose name holds a control byte could be chosen: say so at once.
  if (!qm_fb_name_usable(b->names[index])) {
    b->error = EILSEQ;
    return false;
  }
  // Kept so that a failed entry can return to the folder whose rows are on screen.
  set_text(b->previous, b->path);
  if (b->scan_fn) {
    set_text(b->reselect_name, b->names[index]);
    b->revert = true;
    set_text(b->path, full);
    request_scan(b);
    return true;
  }
  char name[QM_FB_NAME_CAP];
  // The listing below overwrites the rows, so the name has to be copied out first.
  set_text(name, b->names[index]);
  set_text(b->path, full);
  b->revert = false;
  b->reselect_name[0] = 0;
  if (qm_fb_list(b)) return true;
  // Going back lists the old folder again, which resets b->error; the reason for the failure is
  // saved here and put back afterwards.
  const int32_t error = b->error;
  set_text(b->path, b->previous);
  qm_fb_list(b);
  b->error = error;
  reselect(b, name);
  return false;
}

bool qm_fb_parent(qm_folder_browser* b) {
  if (!b || b->scanning || strcmp(b->path, "/") == 0) return false;
  char* slash = strrchr(b->path, '/');
  if (!slash) return false;
  char component[QM_FB_NAME_CAP];
  // Copied before the path is cut, so the folder just left can be selected in its parent.
  // "/usr/lib" becomes "/usr" with "lib" selected; "/usr" becomes "/".
  set_text(component, slash + 1);
  if (slash == b->path)
    b->path[1] = 0;
  else
    *slash = 0;
  if (b->scan_fn) {
    b->revert = false;
    set_text(b->reselect_name, component);
    request_scan(b);
    return true;
  }
  // The result is ignored: the move up stands even if the parent cannot be listed, and b->error
  // tells why.
  list_with_reselect(b, component);
  return true;
}

bool qm_fb_go_home(qm_folder_browser* b) {
  if (!b || b->scanning || strcmp(b->path, b->home) == 0) return false;
  set_text(b->path, b->home);
  b->reselect_name[0] = 0;
  b->revert = false;
  if (b->scan_fn)
    request_scan(b);
  else
    qm_fb_list(b);
  return true;
}

// On failure naming stays on and the typed name is kept, so the user can correct it and try again.
bool qm_fb_create(qm_folder_browser* b) {
  if (!b || b->scanning) return false;
  if (!valid_name(b->new_name)) {
    b->error = EINVAL;
    return false;
  }
  char full[QM_FB_PATH_CAP];
  if (!join(full, b->path, b->new_name)) {
    b->error = ENAMETOOLONG;
    return false;
  }
  // Creates one level; the umask may narrow the 0755 mode.
  if (mkdir(full, 0755) != 0) {
    b->error = errno ? errno : EIO;
    return false;
  }
  char name[QM_FB_NAME_CAP];
  set_text(name, b->new_name);
  b->naming = false;
  memset(b->new_name, 0, sizeof b->new_name);
  b->focus = QM_FB_FOCUS_LIST;
  if (b->scan_fn) {
    b->revert = false;
    set_text(b->reselect_name, name);
    request_scan(b);
  } else {
    list_with_reselect(b, name);
  }
  return true;
}

bool qm_fb_text(qm_folder_browser* b, const char* bytes, size_t length) {
  if (!b || !b->naming || !bytes) return false;
  const size_t have = strnlen(b->new_name, kMaxName);
  // Input is taken whole or not at all. have is at most 255, so the subtraction cannot wrap: after
  // 250 bytes, 5 more fit and 6 are refused.
  if (length > kMaxName - have || !qm_field_bytes_ok(bytes, length) || memchr(bytes, '/', length))
    return false;
  memcpy(b->new_name + have, bytes, length);
  b->new_name[have + length] = 0;
  return true;
}

bool qm_fb_backspace(qm_folder_browser* b) {
  return b && b->naming && qm_field_backspace(b->new_name);
}

int32_t qm_fb_key_action(qm_folder_browser* b, int32_t key) {
  if (!b || !b->open) return QM_FB_NOTHING;
  // While a name is being typed, this branch takes every key, so Backspace edits the text instead
  // of going up and Escape ends naming instead of closing.
  if (b->naming) {
    if (key == QM_FB_KEY_ESCAPE) {
      b->naming = false;
      memset(b->new_name, 0, sizeof b->new_name);
    } else if (key == QM_FB_KEY_BACKSPACE) {
      qm_fb_backspace(b);
    } else if (key == QM_FB_KEY_ACTIVATE) {
      qm_fb_create(b);
    }
    return QM_FB_NOTHING;
  }
  switch (key) {
    case QM_FB_KEY_ACTIVATE:
      return press(b, b->focus);
    case QM_FB_KEY_BACKSPACE:
      qm_fb_parent(b);
      return QM_FB_NOTHING;
    case QM_FB_KEY_ESCAPE:
      b->open = false;
      return QM_FB_CANCELLED;
    case QM_FB_KEY_TAB:
      // Steps through the six focus values and wraps back to 0.
      b->focus = (b->focus + 1) % 6;
      return QM_FB_NOTHING;
    default:
      break;
  }
  if (b->focus == QM_FB_FOCUS_LIST)
    list_key(b, key);
  else
    button_key(b, key);
  return QM_FB_NOTHING;
}

// The rectangles are fixed layout coordinates and must match what is drawn. A single click on a
// row selects it; a double click also opens or chooses it.
int32_t qm_fb_pointer(qm_folder_browser* b, int32_t x, int32_t y, bool double_click) {
  if (!b || !b->open) return QM_FB_NOTHING;
  if (in(y, 196, 235)) {
    if (in(x, 28, 203)) {
      b->focus = QM_FB_FOCUS_UP;
      b->naming = false;
      return press(b, QM_FB_FOCUS_UP);
    }
    if (in(x, 212, 387)) {
      b->focus = QM_FB_FOCUS_HOME;
      b->naming = false;
      return press(b, QM_FB_FOCUS_HOME);
    }
    if (in(x, 396, 571)) {
      b->focus = QM_FB_FOCUS_NEW;
      return press(b, QM_FB_FOCUS_NEW);
    }
  }
  if (in(y, 670, 713)) {
    if (in(x, 540, 769)) {
      b->focus = QM_FB_FOCUS_USE;
      b->naming = false;
      return use(b);
    }
    if (in(x, 782, 1011)) {
      b->focus = QM_FB_FOCUS_CANCEL;
      b->open = false;
      return QM_FB_CANCELLED;
    }
  }
  // The naming field takes the place of one row: 328 + 9 * 36 and 292 + 10 * 36 both end at 652,
  // so the bottom edge stays put.
  const int32_t top = b->naming ? 328 : 292, rows = b->naming ? 9 : 10;
  if (in(x, 28, 1011) && in(y, top, top + 36 * rows - 1)) {
    // Without naming, y = 370 gives (370 - 292) / 36 = 2, the third visible row. The range check
    // above rules out a negative difference.
    const uint64_t entry = b->scroll + static_cast<uint64_t>((y - top) / 36);
    if (entry < b->count && entry < QM_FB_MAX_ENTRIES) {
      b->focus = QM_FB_FOCUS_LIST;
      b->selected = entry;
      if (double_click && !b->scanning) return activate_row(b, entry);
    }
  }
  return QM_FB_NOTHING;
}

void qm_fb_scroll(qm_folder_browser* b, int32_t rows) {
  if (!b) return;
  // Moves the view without the selection. With 25 rows the last start is 15; signed arithmetic
  // lets scroll 2 and rows -5 reach -3 and be clamped to 0.
  const int64_t max = b->count > kPage ? static_cast<int64_t>(b->count - kPage) : 0;
  int64_t s = static_cast<int64_t>(b->scroll) + rows;
  if (s > max) s = max;
  if (s < 0) s = 0;
  b->scroll = static_cast<uint64_t>(s);
}

bool qm_fb_is_file(const qm_folder_browser* b, uint64_t index) {
  // In file mode rows from folder_count up to count are files; in folder mode no row is.
  return b && b->mode && b->folder_count <= index && index < b->count;
}

bool qm_folder_browser_equal(const qm_folder_browser* a, const qm_folder_browser* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->open != b->open) return false;
  // Two closed choosers count as equal whatever they still hold.
  if (!a->open) return true;
  // Cheap fields go first and the row names last. home, previous, chosen and the pending reselect
  // state are not compared, and new_name matters only while naming.
  if (a->mode != b->mode || a->focus != b->focus || a->naming != b->naming ||
      a->scanning != b->scanning || a->scroll != b->scroll || a->selected != b->selected ||
      a->count != b->count || a->folder_count != b->folder_count || a->error != b->error ||
      a->truncated != b->truncated || a->complete != b->complete ||
      a->generation != b->generation || strncmp(a->path, b->path, sizeof a->path) != 0 ||
      (a->naming && strncmp(a->new_name, b->new_name, sizeof a->new_name) != 0))
    return false;
  for (uint64_t i = 0; i < a->count && i < QM_FB_MAX_ENTRIES; ++i)
    if (strncmp(a->names[i], b->names[i], QM_FB_NAME_CAP) != 0) return false;
  return true;
}
