// Argument vectors of the download commands: every parser answers one of its codes and, when it
// accepts, leaves terminated texts and a configuration within its ranges.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/download_cmd.h"

// The first byte modulo 4 selects the parser: 0 and 1 run qm_cli_download_run with its flag off or
// on, 2 and 3 run qm_cli_v2_parse with automatic off or on. The other bytes, split at NULs, become
// the arguments after the program name. A broken check traps, so the fuzzer records the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  std::vector<std::string> args = {"quaymarten"};
  std::string cur;
  for (size_t i = 1; i < size && args.size() < 70; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  std::vector<char*> argv;
  // These pointers refer to the strings' own storage, so args must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (which < 2) {
    static qm_cli_command cmd;
    const int rc = qm_cli_download_run(int(args.size()), argv.data(), which == 1, &cmd);
    if (rc != 0 && rc != 2 && rc != 3) __builtin_trap();
    if (rc == 0 && (!memchr(cmd.fg_request.destination, 0, sizeof cmd.fg_request.destination) ||
                    qm_foreground_config_validate(&cmd.fg_config) != 0))
      __builtin_trap();
    return 0;
  }
  static qm_cli_v2_command c;
  // The static command outlives each call, so clearing it keeps one input's result out of the
  // next.
  memset(&c, 0, sizeof c);
  c.automatic = which == 3;
  const int rc = qm_cli_v2_parse(&c, int(args.size()), argv.data());
  if (rc != 0 && rc != 2) __builtin_trap();
  // The text must be terminated after a rejection (2) as well.
  if (!memchr(c.detail, 0, sizeof c.detail)) __builtin_trap();
  if (rc == 0) {
    const qm_foreground_v2_config& k = c.config;
    if (k.path_count < 1 || k.path_count > 4) __builtin_trap();
    if (k.max_active_ranges < 1 || k.max_active_ranges > k.path_count) __builtin_trap();
    for (uint64_t i = 0; i < k.path_count; ++i)
      if (!memchr(k.paths[i].interface, 0, sizeof k.paths[i].interface) || k.paths[i].body_budget_bytes == 0)
        __builtin_trap();
    if (c.request.url[0] != 0) __builtin_trap();
  }
  return 0;
}
