#include "app/stage_record.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "download/download.h"
#include "ui/core/state_file.h"

namespace {

std::mutex g_mu;
std::string g_record;  // the note's path; empty: not noting
std::string g_noted;   // the folder the note names now

std::string absolute(const char* path) {
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return {};
  return std::string(cwd) + "/" + path;
}

// The engine's staging hook, on the download's thread: the note is on disk before the folder
// exists. A note that cannot be written does not stop the download.
int note(void*, const char* path) {
  std::lock_guard lock(g_mu);
  const std::string folder = path ? absolute(path) : std::string();
  if (g_record.empty() || folder.empty()) return 0;
  qm_state_writer w;
  if (!w.begin(g_record.c_str())) return 0;
  w.put(folder.data(), folder.size());
  w.put("\n", 1);
  if (w.commit()) g_noted = folder;
  return 0;
}

}  // namespace

void qm_stage_record_start(const std::string& record_path) {
  std::lock_guard lock(g_mu);
  g_record = record_path;
  g_noted.clear();
}

void qm_stage_record_stop() {
  std::lock_guard lock(g_mu);
  g_record.clear();
  g_noted.clear();
}

void qm_stage_record_begin() { qm_download_set_staging_hook(note, nullptr); }

void qm_stage_record_end() {
  qm_download_set_staging_hook(nullptr, nullptr);
  std::lock_guard lock(g_mu);
  struct stat st;
  if (g_record.empty() || g_noted.empty() || lstat(g_noted.c_str(), &st) == 0) return;
  unlink(g_record.c_str());
  g_noted.clear();
}

bool qm_stage_record_sweep(const std::string& record_path) {
  int fd = -1;
  if (record_path.empty() || qm_state_file_open(record_path.c_str(), 8192, &fd) != qm_state_open::ok)
    return true;
  std::string folder;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    folder.append(buf, size_t(n));
  }
  close(fd);
  if (!folder.empty() && folder.back() == '\n') folder.pop_back();
  // The engine's own checks decide: a private folder holding only its known files, whose
  // lock no download holds. Anything else (already gone, or no staging folder) is left alone.
  char hex[33];
  if (!folder.empty() && folder[0] == '/' && qm_download_stage_name(folder.c_str(), hex) &&
      qm_download_resume_discard(folder.c_str()) == QM_DL_RESUME_BUSY)
    return false;
  unlink(record_path.c_str());
  return true;
}
