// What the piece store hands to the disk, seen through the platform's writeback calls while one
// of these lives: the files and folders flushed (by device and inode), the writeback ranges
// started, and the paths whose flush fails with EIO, as a failing disk's would. Nothing reaches
// the disk meanwhile. Calls may come from any thread.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/writeback.h"

class FlushRecord {
 public:
  using id = std::pair<uint64_t, uint64_t>;  // device, inode
  struct range {
    id file;
    uint64_t offset, length;
    bool operator==(const range& o) const {
      return file == o.file && offset == o.offset && length == o.length;
    }
  };

  explicit FlushRecord(std::string failing = "") {
    if (!failing.empty()) failing_.insert(std::move(failing));
    self() = this;
    const qm::platform::writeback_ops ops{start, flush};
    qm_platform_set_writeback(&ops);
  }
  ~FlushRecord() {
    qm_platform_set_writeback(nullptr);
    self() = nullptr;
  }
  FlushRecord(const FlushRecord&) = delete;
  FlushRecord& operator=(const FlushRecord&) = delete;

  static id of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? id{st.st_dev, st.st_ino} : id{0, 0};
  }
  std::set<id> flushed() {
    std::lock_guard<std::mutex> g(m_);
    return flushed_;
  }
  std::vector<range> started() {
    std::lock_guard<std::mutex> g(m_);
    return started_;
  }
  // From now on the flushes of `paths` (absolute, no link on the way) fail, and only those.
  void fail(std::set<std::string> paths) {
    std::lock_guard<std::mutex> g(m_);
    failing_ = std::move(paths);
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    flushed_.clear();
    started_.clear();
  }

 private:
  static FlushRecord*& self() {
    static FlushRecord* current = nullptr;
    return current;
  }
  static id of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? id{st.st_dev, st.st_ino} : id{0, 0};
  }
  static std::string path_of(int fd) {
    char link[64], target[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, PATH_MAX);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
  }
  static bool start(int fd, uint64_t offset, uint64_t length) {
    FlushRecord* r = self();
    std::lock_guard<std::mutex> g(r->m_);
    r->started_.push_back({of(fd), offset, length});
    return true;
  }
  static bool flush(int fd) {
    FlushRecord* r = self();
    const std::string path = path_of(fd);
    std::lock_guard<std::mutex> g(r->m_);
    if (r->failing_.count(path)) {
      errno = EIO;
      return false;
    }
    r->flushed_.insert(of(fd));
    return true;
  }

  std::set<std::string> failing_;
  std::mutex m_;
  std::set<id> flushed_;
  std::vector<range> started_;
};
