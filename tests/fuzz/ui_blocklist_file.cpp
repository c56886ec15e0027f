// blocklist.txt is also written by hand and by the network-extension provider: any bytes must
// load into a consistent list (canonical rules without duplicates, bounded counts), and what a
// save writes must load back to the same rules and kept lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "ui/traffic/blocklist.h"
#include "ui_fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = qmfuzz::temp_path("bl-in");
  static const std::string out = qmfuzz::temp_path("bl-out");
  static auto* list = new qm_blocklist;
  static auto* back = new qm_blocklist;
  // A fixed key, so that a finding replays with the same table layout.
  static const bool keyed = (qm_blocklist_set_hash_key(1, 2), true);
  (void)keyed;
  qmfuzz::write_all(in, data, size);
  if (!qm_blocklist_load(list, in.c_str())) abort();
  if (list->count > QM_BLOCK_RULE_MAX || list->invalid_count > QM_BLOCK_INVALID_MAX) abort();
  for (uint64_t i = 0; i < list->count; ++i) {
    char canonical[QM_BLOCK_TEXT];
    if (!qm_block_rule(list->rules[i], canonical, sizeof canonical)) abort();
    if (strcmp(canonical, list->rules[i]) != 0) abort();
    for (uint64_t j = 0; j < i; ++j)
      if (strcmp(list->rules[j], list->rules[i]) == 0) abort();
  }
  for (uint64_t i = 0; i < list->invalid_count; ++i)
    if (strnlen(list->invalid[i], QM_BLOCK_TEXT) >= QM_BLOCK_TEXT) abort();
  if (!qm_blocklist_save(list, out.c_str())) abort();
  if (!qm_blocklist_load(back, out.c_str())) abort();
  back->dropped = list->dropped;  // dropped lines are gone after a save, by design
  if (!qm_blocklist_equal(list, back)) abort();
  return 0;
}
