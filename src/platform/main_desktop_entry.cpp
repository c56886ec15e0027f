// qm-desktop-entry PREFIX OUT: writes the application menu's entry of an installation at PREFIX
// to OUT. The install step runs it, so that the menu entry and the login item's autostart entry
// come from the same code. Not installed itself.
#include <stdio.h>

#include <string>

#include "platform/login_item.h"

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/') {
    fputs("usage: qm-desktop-entry PREFIX OUT\n", stderr);
    return 2;
  }
  std::string prefix = argv[1];
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") prefix.clear();
  const std::string entry = qm_desktop_entry((prefix + "/bin/quaymarten-gui").c_str(), false);
  FILE* out = entry.empty() ? nullptr : fopen(argv[2], "w");
  if (!out) {
    fprintf(stderr, "qm-desktop-entry: cannot write %s\n", argv[2]);
    return 1;
  }
  const bool ok = fwrite(entry.data(), 1, entry.size(), out) == entry.size();
  return fclose(out) == 0 && ok ? 0 : 1;
}
