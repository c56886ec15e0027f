#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ui/chooser/chooser.h"
#include "ui/download/download.h"

// Typed and pasted text, backspace, select-all and focus moves on the download tab's link and
// destination fields and on the chooser's new-folder name, in any order. After every step each
// field is terminated inside its buffer, holds no byte below 0x20 and no 0x7F, and never grows
// past its capacity.
namespace {

void check(const char* s, size_t cap) {
  const void* nul = memchr(s, 0, cap);
  if (!nul) abort();
  const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - s);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qm_gui_download* view = new qm_gui_download;
  static qm_folder_browser* browser = new qm_folder_browser;
  qm_gui_download_init(view);
  memset(browser, 0, sizeof *browser);
  browser->open = true;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    const size_t left = size - at;
    switch (op % 10) {
      case 0: {  // text: a length byte, then that many bytes (a long paste repeats them)
        if (left < 1) break;
        size_t len = data[at++];
        if (len > size - at) len = size - at;
        static char paste[9000];
        size_t n = (op & 0x80) ? sizeof paste : len;  // now and then past every capacity
        for (size_t i = 0; i < n; ++i) paste[i] = len ? static_cast<char>(data[at + i % len]) : 'x';
        qm_gui_download_text(view, paste, n, (op & 0x40) != 0);
        qm_fb_text(browser, paste, n < 300 ? n : 300);
        at += len;
        break;
      }
      case 1:
        qm_gui_download_backspace(view);
        qm_fb_backspace(browser);
        break;
      case 2:
        view->selection_all = true;
        break;
      case 3:
        qm_gui_download_focus_next(view);
        break;
      case 4:
        qm_gui_download_edit(view);
        break;
      case 5:
        qm_gui_download_escape(view);
        break;
      case 6:
        qm_gui_download_activate(view);
        break;
      case 7:
        browser->naming = !browser->naming;
        break;
      case 8:
        qm_gui_download_navigate(view, (op & 0x80) ? -1 : 1);
        break;
      case 9:
        qm_fb_key_action(browser,
                         (op >> 4) % 10 == QM_FB_KEY_ACTIVATE ? QM_FB_KEY_ESCAPE : (op >> 4) % 10);
        browser->open = true;
        break;
    }
    check(view->url, sizeof view->url);
    check(view->destination, sizeof view->destination);
    check(browser->new_name, sizeof browser->new_name);
  }
  return 0;
}
