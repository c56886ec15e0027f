// Prints the hash a fresh process gives a rule text while it loads "blocklist.txt": the
// blocklist tests start it twice to see that each process draws a key of its own.
//
//   qm-blocklist-hash TEXT
#include <stdio.h>

#include "ui/traffic/blocklist.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  printf("%016llx\n", static_cast<unsigned long long>(qm_blocklist_hash(argv[1])));
  return 0;
}
