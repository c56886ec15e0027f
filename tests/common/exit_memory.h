// Runs a program under ptrace and, when it reaches exit (PTRACE_EVENT_EXIT: atexit handlers
// and destructors have run, the address space is still whole), reads every readable mapping
// through /proc/PID/mem and counts where given byte strings occur. Shows whether secrets
// outlive their use in freed or stale memory of the real program.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qmtest {

struct ExitMemory {
  int status = -1;               // exit status, or 128 + signal; -1 when it could not be run
  bool scanned = false;          // the exit stop was reached and memory read
  unsigned long long bytes = 0;  // bytes read
  std::vector<size_t> hits;      // occurrences per needle, in the order given
  std::string why;               // what went wrong, when not scanned
};

// Runs argv with the environment added to this one, standard input empty and standard output
// and error into the given files.
ExitMemory scan_memory_at_exit(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& needles, const std::string& out_path,
                               const std::string& err_path);

}  // namespace qmtest
