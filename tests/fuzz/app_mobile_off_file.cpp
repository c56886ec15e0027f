// mobile-data-off.txt may be written by hand, by another editor or by a script, and may grow
// past the 64 KiB the window reads. The first byte's low bit asks for such a file: the rest of
// the input repeated until it passes 64 KiB by up to 4 KiB (the second byte), so that the limit
// cuts it anywhere. Any file gives at most eight clean names, and a save without a change writes
// those names and then the file's bytes from where the list took nothing more, unchanged.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/transfer_glue.h"
#include "ui_fuzz_file.h"

namespace {

std::string slurp(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) __builtin_trap();
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = qmfuzz::temp_path("mobile-off");
  if (size < 2) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((data[0] & 1) && !text.empty()) {
    // Whole copies of the input, doubled rather than added one by one (a one-byte input would
    // take 64 Ki appends): the first count of them that reaches `want`.
    const size_t unit = text.size();
    const size_t want = 64 * 1024 + size_t(data[1]) * 16;
    const size_t total = (want + unit - 1) / unit * unit;
    text.reserve(total);
    while (text.size() < total) text.append(text, 0, std::min(text.size(), total - text.size()));
  }
  qmfuzz::write_all(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto view = std::make_unique<qm_gui_download>();
  qm_mobile_off_file file;
  qm_mobile_off_read(view.get(), path.c_str(), &file);
  if (view->mobile_off_count > QM_GUI_MOBILE_OFF || !file.present || file.rest > text.size())
    __builtin_trap();
  if (view->mobile_off_cut && text.size() <= 64 * 1024) __builtin_trap();
  std::string names;
  for (uint64_t i = 0; i < view->mobile_off_count; ++i) {
    const char* name = view->mobile_off[i];
    const size_t n = strnlen(name, sizeof view->mobile_off[i]);
    // A name is trimmed before it is cut to 31 bytes: only an uncut one ends in no blank.
    const bool cut = n == 31;
    if (n == 0 || n > 31 || memchr(name, '\n', n) || name[0] == ' ' || name[0] == '\t' ||
        (!cut && (name[n - 1] == ' ' || name[n - 1] == '\t' || name[n - 1] == '\r')))
      __builtin_trap();
    names.append(name, n).push_back('\n');
  }
  const uint64_t rest = file.rest;
  if (!qm_mobile_off_write(view.get(), path.c_str(), &file)) __builtin_trap();
  if (slurp(path) != names + text.substr(rest)) __builtin_trap();
  return 0;
}
