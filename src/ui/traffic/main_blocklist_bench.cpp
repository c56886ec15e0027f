// qm-blocklist-bench: how long loading "blocklist.txt" takes on the window's main thread for
// the largest file it reads (1 MiB), beside reading the same bytes line by line with nothing
// done per line (the floor). Files: "crafted.txt" (4,096 distinct rules, then distinct rules
// up to 1 MiB: every line past the limit is a rule), "colliding.txt" (4,095 long rules that all
// fall into one slot of a 13-bit table under an unkeyed 32-bit FNV-1a hash, then "app:a" up to
// 1 MiB) and "plain.txt" (1,000 rules), written into DIR. Run by bench/blocklist.
//
//   qm-blocklist-bench DIR [REPS]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ui/core/state_file.h"
#include "ui/traffic/blocklist.h"

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool write_all(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

std::string rules_up_to(size_t lines_max, size_t bytes_max) {
  std::string text;
  for (size_t i = 0; i < lines_max; ++i) {
    const std::string line = "host:h" + std::to_string(i) + ".example.lan\n";
    if (text.size() + line.size() > bytes_max) break;
    text += line;
  }
  return text;
}

// 4,095 rules of about 140 bytes that share their first 128 bytes and all land in slot 0 of a
// 13-bit table under FNV-1a (32 bits, its published start value): the file someone would write
// against a table whose hash is known in advance. Three free letters at the end of each rule
// pick the slot, since the low 13 bits of FNV-1a depend only on the low 13 bits of its state.
std::string colliding_rules() {
  const std::string head = "host:" + std::string(60, 'a') + "." + std::string(60, 'a') + ".x";
  static const char kFree[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto step = [](uint32_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 16777619u; };
  std::string text;
  size_t rules = 0;
  for (unsigned n = 0; rules < 4095; ++n) {
    char counter[16];
    snprintf(counter, sizeof counter, "%06u", n);
    const std::string prefix = head + counter;
    uint32_t h = 2166136261u;
    for (char c : prefix) h = step(h, c);
    for (size_t a = 0; a < 36 && rules < 4095; ++a)
      for (size_t b = 0; b < 36 && rules < 4095; ++b)
        for (size_t c = 0; c < 36 && rules < 4095; ++c)
          if ((step(step(step(h, kFree[a]), kFree[b]), kFree[c]) & 8191u) == 0) {
            text += prefix + kFree[a] + kFree[b] + kFree[c] + "\n";
            ++rules;
          }
  }
  while (text.size() + 6 <= QM_BLOCK_FILE_MAX) text += "app:a\n";
  return text;
}

void count_line(void* ctx, const char*, size_t) { ++*static_cast<size_t*>(ctx); }
void count_long(void* ctx, const char*, size_t) { ++*static_cast<size_t*>(ctx); }

// The floor: the same file opened and split into lines, nothing done with them.
double read_ms(const std::string& path, size_t* lines) {
  const double t0 = now_ms();
  int fd = -1;
  if (qm_state_file_open(path.c_str(), QM_BLOCK_FILE_MAX, &fd) != qm_state_open::ok) return -1;
  *lines = 0;
  qm_state_file_lines(fd, 222, lines, count_line, count_long);
  close(fd);
  return now_ms() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: qm-blocklist-bench DIR [REPS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int reps = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 20;
  const std::string crafted = dir + "/crafted.txt", plain = dir + "/plain.txt",
                    colliding = dir + "/colliding.txt";
  if (!write_all(crafted, rules_up_to(SIZE_MAX, QM_BLOCK_FILE_MAX)) ||
      !write_all(plain, rules_up_to(1000, QM_BLOCK_FILE_MAX)) ||
      !write_all(colliding, colliding_rules())) {
    fprintf(stderr, "qm-blocklist-bench: cannot write into %s\n", dir.c_str());
    return 1;
  }
  auto list = std::make_unique<qm_blocklist>();
  printf("%-14s %8s %8s %8s %11s %11s %8s\n", "file", "lines", "rules", "dropped", "load_ms",
         "floor_ms", "x_floor");
  for (const std::string& path : {plain, crafted, colliding}) {
    std::vector<double> load, floor;
    size_t lines = 0;
    for (int i = 0; i < reps; ++i) {
      floor.push_back(read_ms(path, &lines));
      const double t0 = now_ms();
      if (!qm_blocklist_load(list.get(), path.c_str())) {
        fprintf(stderr, "qm-blocklist-bench: %s did not load\n", path.c_str());
        return 1;
      }
      load.push_back(now_ms() - t0);
    }
    const double l = median(load), f = median(floor);
    printf("%-14s %8zu %8llu %8llu %11.3f %11.3f %8.1f\n", path.substr(dir.size() + 1).c_str(),
           lines, static_cast<unsigned long long>(list->count),
           static_cast<unsigned long long>(list->dropped), l, f, f > 0 ? l / f : 0.0);
  }
  return 0;
}
