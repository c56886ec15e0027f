/*
 * Feeds arbitrary argument vectors to qm::cli::parse and traps unless it answers 0, 2 or 3 and, on
 * 0, gives a kind no greater than QM_CLI_INTERFACES_SHOW.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/frontend.h"

// The argument vector split at NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"quaymarten"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 40; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  // A final NUL adds no empty argument, but two NULs in a row inside the input do.
  if (!cur.empty()) args.push_back(cur);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  qm_cli_command cmd;
  int rc = qm::cli::parse(int(args.size()), argv.data(), &cmd);
  if (rc != 0 && rc != 2 && rc != 3) __builtin_trap();
  if (rc == 0 && cmd.kind > QM_CLI_INTERFACES_SHOW) __builtin_trap();
  return 0;
}
