// Upload screen (tab 2): the form with its text fields, browse and keys buttons and link
// selector, the job buttons with their help, the keys sub-form (the secret is drawn as one '*'
// a byte, never itself), the status line, the progress block and the notes on resuming. It
// reads the view and writes only pixels.
#include <stdio.h>
#include <string.h>

#include "ui/core/draw_log.h"
#include "ui/core/platform_texts.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui/upload/upload.h"

namespace {

// Paints the tab from top to bottom at fixed pixel positions, with 1012 as the right edge that
// long text must respect. qm_render_upload hands a non-null frame and view to upload_screen, which
// draws the fields, then the buttons and link selector, then the optional keys sub-form. Boxes and
// focus rings of the text fields take their place from qm_gui_upload_rect, while the buttons and
// the link box repeat their coordinates here, so both must change together. Below the buttons a
// running `y` takes over: the status line, HTTP code, progress block and resume note each start
// where the one before ended.
constexpr int32_t kRight = 1012;
constexpr uint32_t kFaceRunning = 0x101B2B;
constexpr uint32_t kBrowseFace = 0x244959;
constexpr uint32_t kKeysAccent = 0x69A7FF;

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

void focus_ring(qm_frame* f, const qm_gui_upload& v, int32_t c) {
  int32_t x, y, w, h;
  if (v.focus == c && qm_gui_upload_rect(c, &x, &y, &w, &h))
    frame_box(f, x - 3, y - 3, w + 6, h + 6, QM_COLOR_TEXT);
}

void up_text(qm_frame* f, const qm_gui_upload& v, int32_t c, const char* label, const char* value,
             const char* placeholder) {
  int32_t x, y, w, h;
  // A control without a rectangle is skipped whole, so `x` to `h` are never read unset.
  if (!qm_gui_upload_rect(c, &x, &y, &w, &h)) return;
  text(f, x, y - 16, label, 1, QM_COLOR_TEXT_SECONDARY);
  field_box(f, x, y, w, value, placeholder, v.focus == c && !v.running,
            v.focus == c && v.editing);
}

// Text drawn at scale 2 where it fits before the right edge, else at scale 1 on the same line,
// so that a long translation stays inside the window.
void line2(qm_frame* f, int32_t x, int32_t y, const char* shown, uint32_t rgb) {
  // A cell is 12 pixels wide at scale 2. From x = 28 a text of 82 cells ends at 1012 and stays
  // large; 83 cells would end at 1024, so it is drawn small.
  if (x + 12 * cells(shown) <= kRight) text_raw(f, x, y, shown, 2, rgb);
  else text_raw(f, x, y + 4, shown, 1, rgb);
}

void link_selector(qm_frame* f, const qm_gui_upload& v) {
  text(f, 560, 348, "LINK", 1, QM_COLOR_TEXT_SECONDARY);
  qm_frame_fill(f, 559, 363, 454, 38,
                v.focus == QM_UP_LINK && !v.running ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
  qm_frame_fill(f, 560, 364, 452, 36, QM_COLOR_FIELD);
  // `link` counts from 1, so 3 means links[2] and 0 means no entry. It is checked against the
  // array size as well as link_count, as a count above 8 must not lead past the array.
  const qm_gui_upload_link* link =
      v.link > 0 && v.link <= v.link_count && v.link <= QM_GUI_UPLOAD_LINKS ? &v.links[v.link - 1]
                                                                            : nullptr;
  char line[240];
  if (link) {
    char name[sizeof link->name];
    memcpy(name, link->name, sizeof name);
    // Ends the copy even if the name fills its whole array, since %s below reads up to a NUL.
    name[sizeof name - 1] = 0;
    // Only the label's ASCII bytes, at most 30 of them; a longer label shows 29 and '~' so
    // that "Adapter 10" is not read as "Adapter 1".
    char label[32];
    size_t n = 0;
    // Collects up to 31 bytes, one more than may be shown, so that n > 30 tells a longer label
    // from one of exactly 30. Bytes of non-ASCII characters are dropped without using up room, and
    // control bytes become '?'.
    for (size_t i = 0; i < sizeof link->label && link->label[i] && n < 31; ++i) {
      const unsigned char c = static_cast<unsigned char>(link->label[i]);
      if (c < 0x80) label[n++] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (n > 30) {
      n = 30;
      label[29] = '~';
    }
    label[n] = 0;
    snprintf(line, sizeof line, "< %s  %s >", name, label);
  } else {
    snprintf(line, sizeof line, "< %s >", qm_tr("OS DEFAULT ROUTE"));
  }
  {
    // The braces end the element's life right after this one text, so the phone notes below are
    // drawn outside it.
    const qm_draw_element element(560, 364, 452, 36);
    text_raw(f, 570, 378, line, 1, QM_COLOR_TEXT);
  }
  if (!link || !link->mobile) return;
  // Switched-off mobile data is reported before any limit, as only one note fits on this line.
  if (link->mobile_off) {
    text(f, 560, 406, "MOBILE DATA IS OFF FOR THIS PHONE (DOWNLOAD TAB)", 1, QM_COLOR_WARNING);
  } else if (v.mobile_limit_bytes != 0) {
    // The translated text is the format string itself, so each translation must keep exactly one
    // %llu. The limit is shown in decimal megabytes, rounded down: 1,500,000,000 bytes give 1500.
    snprintf(line, sizeof line, qm_tr("PHONE: AT MOST %llu MB PER UPLOAD (SETTINGS)"),
             static_cast<unsigned long long>(v.mobile_limit_bytes / 1000000));
    text_raw(f, 560, 406, line, 1, QM_COLOR_WARNING);
  } else {
    text(f, 560, 406, "PHONE: NO MOBILE DATA LIMIT (SETTINGS)", 1, QM_COLOR_WARNING);
  }
}

// Units are decimal, not binary: 16,777,216 bytes read "16.8 MB", and 999,999 still reads "999999
// B".
void size_text(char* buf, size_t size, uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= 1000000000) snprintf(buf, size, "%.2f GB", b / 1e9);
  else if (bytes >= 1000000) snprintf(buf, size, "%.1f MB", b / 1e6);
  else snprintf(buf, size, "%llu B", static_cast<unsigned long long>(bytes));
}

// Draws the bar and the line of figures under it, and returns the y where the next block may
// start.
int32_t progress(qm_frame* f, const qm_gui_upload& v, int32_t y) {
  qm_frame_fill(f, 28, y, 984, 12, kFaceRunning);
  frame_box(f, 28, y, 984, 12, QM_COLOR_RULE);
  // An empty file or a total not yet known has no ratio, so the bar stays empty instead of
  // dividing by zero.
  if (v.total != 0) {
    // 982 is the inside of the 984 pixel box without its two border pixels; half the file sent
    // gives 491.
    const double w = static_cast<double>(v.done) / static_cast<double>(v.total) * 982;
    if (w >= 1) {
      // More bytes reported than the file has must not run the bar out of its box.
      const int32_t px = w > 982 ? 982 : static_cast<int32_t>(w);
      qm_frame_fill(f, 29, y + 1, px, 10, v.running ? QM_COLOR_UPLOAD : QM_COLOR_ACCENT);
    }
  }
  char done[64], total[64], line[240];
  size_text(done, sizeof done, v.done);
  size_text(total, sizeof total, v.total);
  snprintf(line, sizeof line, qm_tr("%s OF %s"), done, total);
  text_raw(f, 28, y + 22, line, 2, QM_COLOR_TEXT);
  if (v.running && v.rate_Bps > 0) {
    // Turns bytes a second into megabits: 1,250,000 B/s is 10, shown as "10.0 MBIT/S". Fewer
    // decimals at higher rates keep the text short.
    const double m = v.rate_Bps * 8 / 1e6;
    char rate[64];
    snprintf(rate, sizeof rate, m >= 100 ? "%.0f MBIT/S" : m >= 10 ? "%.1f MBIT/S" : "%.2f MBIT/S",
             m);
    text_raw(f, 420, y + 22, rate, 2, QM_COLOR_UPLOAD);
  }
  const uint64_t p = v.part_size ? v.part_size : QM_UPLOAD_DEFAULT_PART_SIZE;
  // Rounds up, so a short last part counts: 40,000,000 bytes in parts of 16,777,216 make 3.
  const uint64_t n = v.total / p + (v.total % p != 0);
  // Counts finished parts, not the one being sent: at 20,000,000 of those bytes the line says 1 of
  // 3. The last, short part never fills a whole part size, so the full count is shown only once
  // done reaches total.
  const uint64_t k = v.done < v.total ? v.done / p : n;
  snprintf(line, sizeof line, qm_tr("PART %u OF %u"), static_cast<unsigned>(k),
           static_cast<unsigned>(n ? n : 1));
  text_raw(f, 700, y + 22, line, 2, QM_COLOR_VALUE);
  return y + 48;
}

void upload_screen(qm_frame* f, const qm_gui_upload& v) {
  const bool running = v.running;
  up_text(f, v, QM_UP_SOURCE, "FILE TO UPLOAD", v.source, "CHOOSE A FILE OR TYPE ITS PATH");

  // The one pixel rim that shows around the face drawn next; it carries the focus colour, which is
  // held back while a job runs.
  qm_frame_fill(f, 963, 171, 50, 38,
                v.focus == QM_UP_BROWSE && !running ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
  qm_frame_fill(f, 964, 172, 48, 36, running ? kFaceRunning : kBrowseFace);
  draw_icon(f, &qm_icon_folder, 972, 174);

  up_text(f, v, QM_UP_ENDPOINT, "ENDPOINT (S3-COMPATIBLE)", v.endpoint, "HTTPS://S3.EXAMPLE.COM");
  up_text(f, v, QM_UP_REGION, "REGION", v.region, "US-EAST-1 OR AUTO");
  up_text(f, v, QM_UP_BUCKET, "BUCKET", v.bucket, "BUCKET NAME");
  up_text(f, v, QM_UP_KEY, "OBJECT KEY", v.key, "FILE NAME BY DEFAULT");
  up_text(f, v, QM_UP_PROFILE, QM_TEXT_KEY_PROFILE, v.profile, "DEFAULT");

  button(f, 344, 364, v.keys_open ? "CLOSE KEYS" : "SET KEYS", !running, kKeysAccent);
  focus_ring(f, v, QM_UP_KEYS);
  link_selector(f, v);

  button(f, 28, 424, "START OR RESUME", !running, QM_COLOR_ACCENT);
  // STOP applies to a running upload only. DELETE stays open during an upload, and is closed only
  // once the job is itself a delete.
  button(f, 238, 424, "STOP", running && !v.aborting, QM_COLOR_WARNING);
  button(f, 448, 424, "DELETE UPLOAD", !v.aborting, QM_COLOR_WARNING);
  for (int32_t c : {QM_UP_START, QM_UP_STOP, QM_UP_DELETE}) focus_ring(f, v, c);
  text(f, 664, 432, "STOP KEEPS THE PARTS SENT; DELETE UPLOAD REMOVES THEM", 1, QM_COLOR_DIM);
  text(f, 664, 446, "FROM THE SERVER AND FORGETS THE JOB", 1, QM_COLOR_DIM);

  // Where the status block starts. The open sub-form takes the space from 486 down past its
  // buttons at 572, and so moves the start to 632.
  int32_t y = 494;
  if (v.keys_open) {
    text(f, 28, 486, QM_TEXT_KEYS_STORED, 1, QM_COLOR_VALUE);
    up_text(f, v, QM_UP_ACCESS, "ACCESS KEY", v.access, "PASTE THE ACCESS KEY");
    char stars[QM_GUI_UPLOAD_KEY_CAP];
    // At most 127 bytes are counted, which leaves room in `stars` for the terminator written
    // below.
    const size_t n = strnlen(v.secret, sizeof v.secret - 1);
    memset(stars, '*', n);
    stars[n] = 0;
    up_text(f, v, QM_UP_SECRET, "SECRET KEY", stars, "PASTE THE SECRET KEY");
    button(f, 28, 572, "SAVE KEYS", v.access[0] && v.secret[0], QM_COLOR_ACCENT);
    button(f, 238, 572, "CLOSE", true, QM_COLOR_TEXT_SECONDARY);
    focus_ring(f, v, QM_UP_SAVE_KEYS);
    focus_ring(f, v, QM_UP_CLOSE);
    y = 632;
  }
  if (v.message) {
    // `running` is tested first, so the outcome colours apply only when no job is active.
    const uint32_t rgb = running ? QM_COLOR_ACCENT
                         : v.outcome == 0 ? QM_COLOR_VALUE
                         : v.outcome == 1 ? QM_COLOR_ACCENT
                                          : QM_COLOR_WARNING;
    line2(f, 28, y, qm_tr(v.message), rgb);
    y += 26;
  }
  // Only these two outcomes come with a server status worth showing; 0 means none was reported.
  if (!running && (v.outcome == QM_UPLOAD_REFUSED || v.outcome == QM_UPLOAD_SERVER_ERROR) &&
      v.http != 0) {
    char line[64];
    snprintf(line, sizeof line, "HTTP %lld", static_cast<long long>(v.http));
    text_raw(f, 28, y, line, 1, QM_COLOR_TEXT_SECONDARY);
    y += 16;
  }
  if (v.have_progress) y = progress(f, v, y);
  if (!running) {
    if (v.resumed && v.outcome == QM_UPLOAD_COMPLETE) {
      text(f, 28, y, "RESUMED FROM THE JOURNAL: PARTS ALREADY ON THE SERVER WERE NOT SENT AGAIN", 1,
           QM_COLOR_TEXT_SECONDARY);
      y += 16;
    }
    // The comparison leaves out "none" as well as "complete", where there is nothing to resume.
    if (v.journal_kept && v.outcome > QM_UPLOAD_COMPLETE)
      text(f, 28, y, "JOURNAL KEPT: START RESUMES, DELETE UPLOAD REMOVES THE PARTS", 1,
           QM_COLOR_TEXT_SECONDARY);
  }
  draw_footer(f, 2);
}

}  // namespace

void qm_render_upload(qm_frame* frame, const qm_gui_upload* view) {
  if (!frame || !view) return;
  upload_screen(frame, *view);
}
