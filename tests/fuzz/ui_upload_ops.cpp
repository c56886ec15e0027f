/*
 * Reads the input as a small program run against one upload form: the low four bits of a byte pick
 * a call, and the byte after it often serves as the argument. State carries over from call to
 * call, so later bytes act on whatever earlier ones left. The form is checked after each step, and
 * a broken rule aborts at the step that caused it.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ui/upload/upload.h"

// The shell feeds the upload form whatever the user types, clicks and presses, in any order.
// After every operation: each field is terminated within its size and holds only bytes its
// rule accepts, the focus is a control that exists, and the keys are zero whenever the keys
// sub-form is closed.
namespace {

// Rule 0 takes everything except control bytes, so spaces and UTF-8 pass; rule 1 takes visible
// ASCII without spaces; rule 2 takes letters, digits, '-', '.' and '_'. An empty field passes
// under each rule.
bool bytes_ok(const char* s, size_t cap, int rule) {
  const size_t n = strnlen(s, cap);
  if (n == cap) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (rule == 0 && (c < 0x20 || c == 0x7F)) return false;
    if (rule == 1 && (c < 0x21 || c > 0x7E)) return false;
    if (rule == 2 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_'))
      return false;
  }
  return true;
}

// Scans the full buffer rather than stopping at the first NUL, so key bytes left behind a
// terminator are found too.
bool zero(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i]) return false;
  return true;
}

void check(const qm_gui_upload& v) {
  if (!bytes_ok(v.source, sizeof v.source, 0) || !bytes_ok(v.key, sizeof v.key, 0) ||
      !bytes_ok(v.endpoint, sizeof v.endpoint, 1) || !bytes_ok(v.region, sizeof v.region, 1) ||
      !bytes_ok(v.bucket, sizeof v.bucket, 1) || !bytes_ok(v.profile, sizeof v.profile, 2) ||
      !bytes_ok(v.access, sizeof v.access, 1) || !bytes_ok(v.secret, sizeof v.secret, 1))
    abort();
  // Focus values 12 to 15 are valid only while the keys sub-form is open.
  if (v.focus < 0 || v.focus > 15 || (!v.keys_open && v.focus >= 12)) abort();
  if (!v.keys_open && !(zero(v.access, sizeof v.access) && zero(v.secret, sizeof v.secret)))
    abort();
  if (v.editing && !qm_gui_upload_text_field(v.focus)) abort();
  if (v.link > v.link_count || v.link_count > QM_GUI_UPLOAD_LINKS) abort();
  if (!memchr(v.link_name, 0, sizeof v.link_name)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qm_gui_upload* v = new qm_gui_upload;
  static qm_observation* obs = [] {
    auto* o = new qm_observation{};
    const char* names[] = {"en0", "usb0", "wlan0"};
    const char* labels[] = {"Ethernet", "iPhone", "Wi-Fi"};
    for (uint32_t i = 0; i < 3; ++i) {
      qm_observation_path& p = o->paths[o->count++];
      p.index = i + 2;
      strcpy(p.name, names[i]);
      strcpy(p.label, labels[i]);
      p.physical = p.up = p.running = p.ipv4 = 1;
    }
    return o;
  }();
  // The form outlives a run, so it is reset here to make each input replay on its own.
  qm_gui_upload_init(v);
  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++] % 16;
    // Only peeked: a case that does not advance i leaves this byte to be the next operation.
    const uint8_t a = i < size ? data[i] : 0;
    switch (op) {
      case 0: {  // typed or pasted text: a length byte, then the bytes
        const size_t n = a % 64;
        ++i;
        // If the operation was the last byte, i is now size + 1; clamping it to size keeps the
        // subtraction from wrapping and gives take = 0.
        const size_t take = n < size - (i < size ? i : size) ? n : size - (i < size ? i : size);
        qm_gui_upload_text(v, reinterpret_cast<const char*>(data + (i < size ? i : size)), take);
        i += take;
        break;
      }
      case 1: qm_gui_upload_backspace(v); break;
      case 2: qm_gui_upload_edit(v); break;
      case 3: qm_gui_upload_escape(v); break;
      case 4: {  // a press: two bytes of x and y over the frame
        const uint8_t b = i + 1 < size ? data[i + 1] : 0;
        // Scales a byte to the frame: 255 gives x = 1035 and y = 757.
        qm_gui_upload_pointer(v, a * 1040 / 256, b * 760 / 256);
        i += 2;
        break;
      }
      case 5: qm_gui_upload_navigate(v, a & 1 ? 1 : -1), ++i; break;
      case 6: qm_gui_upload_horizontal(v, a & 1 ? 1 : -1), ++i; break;
      case 7: qm_gui_upload_activate(v); break;
      case 8: qm_gui_upload_close_keys(v); break;
      case 9: qm_gui_upload_started(v, a & 1), ++i; break;
      case 10: qm_gui_upload_finished(v, a % 17, 500, a & 1, a & 2), ++i; break;
      case 11: qm_gui_upload_inventory(v, obs); break;
      case 12: qm_gui_upload_progress(v, a * 1000000ull, 200000000ull, (i + 1) * 300000000ull); break;
      case 13: {
        qm_upload_request req;
        memset(&req, 0, sizeof req);
        // A refused request must not carry key text. The memset keeps stale stack bytes from
        // matching.
        if (!qm_gui_upload_request(v, &req)) {
          if (v->access[0] && memmem(&req, sizeof req, v->access, strlen(v->access))) abort();
          if (v->secret[0] && memmem(&req, sizeof req, v->secret, strlen(v->secret))) abort();
        }
        break;
      }
      case 14: qm_gui_upload_set_source(v, a & 1 ? "/home/u/B\xC3\xBCro/film.mov" : "noslash"), ++i; break;
      default: qm_gui_upload_wipe_keys(v); break;
    }
    check(*v);
  }
  return 0;
}
