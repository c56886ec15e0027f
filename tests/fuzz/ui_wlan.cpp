// Wi-Fi tab model under random sequences of keys, typed text, presses, scrolling and adapter
// lists from the shell (network counts above 64 and unterminated names included). After every
// step: form texts terminated, no control byte typed into them, every index inside its table,
// and no password byte left while no form is open. The last state is drawn.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "ui/wlan/wlan.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  bool empty() const { return n == 0; }
};

void check(bool ok) {
  if (!ok) abort();
}

bool terminated(const char* s, size_t size) { return strnlen(s, size) < size; }

bool no_control(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return false;
  return true;
}

bool all_zero(const char* s, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (s[i]) return false;
  return true;
}

void invariants(const qm_wlan_view& v) {
  check(v.count <= QM_WLAN_MAX_ADAPTERS);
  check(v.count == 0 ? v.adapter == 0 : v.adapter < v.count);
  uint64_t n = 0;
  if (v.count) {
    for (uint64_t i = 0; i < v.count; ++i) check(v.adapters[i].count <= QM_WLAN_MAX_NETWORKS);
    n = v.adapters[v.adapter].count;
  }
  check(n == 0 ? v.network == 0 : v.network < n);
  check(v.scroll <= (n > QM_WLAN_VISIBLE_ROWS ? n - QM_WLAN_VISIBLE_ROWS : 0));
  check(v.area >= QM_WLAN_AREA_ADAPTERS && v.area <= QM_WLAN_AREA_NETWORKS);
  check(v.tool >= 0 && v.tool <= QM_WLAN_TOOL_LOGIN_PAGE);
  check(v.form >= QM_WLAN_FORM_NONE && v.form <= QM_WLAN_FORM_FORGET);
  check(v.field >= QM_WLAN_FIELD_SSID && v.field <= QM_WLAN_FIELD_CANCEL);
  check(terminated(v.ssid, sizeof v.ssid) && terminated(v.user, sizeof v.user) &&
        terminated(v.password, sizeof v.password) && terminated(v.status, sizeof v.status));
  check(no_control(v.user) && no_control(v.password));
  if (v.form == QM_WLAN_FORM_HIDDEN) check(no_control(v.ssid));  // typed, not from the shell
  if (v.form == QM_WLAN_FORM_NONE) {
    check(!v.editing);
    check(all_zero(v.password, sizeof v.password) && all_zero(v.user, sizeof v.user));
  }
}

void random_adapters(Input& in, qm_wlan_view* v) {
  static qm_wlan_adapter list[QM_WLAN_MAX_ADAPTERS + 3];
  const uint64_t count = in.byte() % (QM_WLAN_MAX_ADAPTERS + 4);
  for (uint64_t i = 0; i < count && i < QM_WLAN_MAX_ADAPTERS + 3; ++i) {
    qm_wlan_adapter& a = list[i];
    memset(&a, in.byte() & 1 ? 'x' : 0, sizeof a);  // names need not be terminated
    a.name[0] = static_cast<char>('a' + in.byte() % 3);  // a few names, so selections carry over
    const uint8_t flags = in.byte();
    a.powered = flags & 1;
    a.connected = flags & 2;
    a.ssid_known = flags & 4;
    a.usb = flags & 8;
    a.scanned = flags & 16;
    a.rssi = -static_cast<int8_t>(in.byte());
    a.count = in.byte();  // up to 255: more than the table holds
    if (flags & 32) a.count = UINT64_MAX - in.byte();
    for (qm_wlan_network& n : a.networks) {
      n.ssid[0] = static_cast<char>(in.byte() % 4 ? 'A' + in.byte() % 4 : 0);
      n.ssid_known = in.byte() & 1;
      n.current = in.byte() % 8 == 0;
      n.wpa3 = in.byte() & 1;  // every bool gets a value: the fill byte is no bool
      n.security = static_cast<int8_t>(in.byte()) % 6;
      n.rssi = -static_cast<int8_t>(in.byte());
      n.channel = static_cast<int32_t>(in.u16()) - 100;
      n.band_mhz = in.u16();
      if (in.empty()) break;
    }
  }
  qm_wlan_set_adapters(v, in.byte() % 16 ? list : nullptr, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto view = std::make_unique<qm_wlan_view>();
  static auto drawn = std::make_unique<qm_wlan_view>();
  static auto frame = std::make_unique<qm_frame>();
  qm_wlan_view* v = view.get();
  qm_wlan_init(v);
  Input in{data, size};
  for (int step = 0; step < 400 && !in.empty(); ++step) {
    int32_t command = QM_WLAN_CMD_NONE;
    switch (in.byte() % 8) {
      case 0:
      case 1:
        command = qm_wlan_key_action(v, in.byte() % 9);
        break;
      case 2: {
        char text[160];
        const size_t len = in.byte() % sizeof text;
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>(in.byte());
        qm_wlan_text(v, text, len);
        break;
      }
      case 3: {
        const int32_t x = in.u16() % 1100 - 30, y = in.u16() % 820 - 30;
        command = qm_wlan_pointer(v, x, y, in.byte() & 1);
        break;
      }
      case 4:
        random_adapters(in, v);
        break;
      case 5: {
        const int32_t rows = static_cast<int32_t>(in.u16() | static_cast<uint32_t>(in.u16()) << 16);
        qm_wlan_scroll(v, rows);
        break;
      }
      case 6: {
        // The shell's side: an action ends, the portal probe answers.
        v->busy = false;
        v->portal = in.byte() % 3;
        v->location_needed = in.byte() & 1;
        char text[140];
        const size_t len = in.byte() % sizeof text;
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>(0x20 + in.byte() % 0x60);
        text[len] = 0;
        qm_wlan_set_status(v, text, in.byte() & 1);
        break;
      }
      default:
        *drawn = *v;
        qm_wlan_wipe_form(drawn.get());
        check(all_zero(drawn->password, sizeof drawn->password));
        check(qm_wlan_view_equal(v, v));
        break;
    }
    invariants(*v);
    if (command != QM_WLAN_CMD_NONE) {
      check(command >= QM_WLAN_CMD_SCAN && command <= QM_WLAN_CMD_LOCATION);
      qm_wlan_request r;
      qm_wlan_take_request(v, command, &r);
      check(r.type == command);
      check(terminated(r.interface, sizeof r.interface) && terminated(r.ssid, sizeof r.ssid) &&
            terminated(r.user, sizeof r.user) && terminated(r.password, sizeof r.password));
      qm_wlan_wipe_request(&r);
      check(all_zero(reinterpret_cast<const char*>(&r), sizeof r));
      check(v->form == QM_WLAN_FORM_NONE);
      invariants(*v);
    }
  }
  if ((size & 3) == 0) qm_render_wlan(frame.get(), v);  // drawing is slow: a quarter of the inputs
  return 0;
}
