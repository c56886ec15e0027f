// The public record of an update in progress, kept as "state" in its stage beside the
// installation: who holds the installation now (the installing process, then the swap script,
// each by process id and start time), what the update does (its word) and which folder is the
// previous and which the new installation. Every user reads it: a window that starts, or waits
// to come back, learns from it whether an update holds its installation, and the sweep learns
// whether an interrupted update had been accepted.
//
// The record is one block rewritten in place (never replaced by a rename), so a reader that
// holds it open still sees the last word after the stage is gone; a sequence number at its
// head and at its end tells a torn read, which is read again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/path_rules.h"
#include "platform/raii.h"
#include "platform/small_file.h"
#include "update/internal.h"

namespace {

constexpr const char* kHead = "quaymarten-update";
constexpr const char* kStageName = ".quaymarten-update.";
constexpr size_t kStageLetters = 6;
constexpr size_t kBlock = 4096;

std::string text_of(const qm::update::update_state& s) {
  std::string t = std::string(kHead) + " 1 " + std::to_string(s.sequence) + "\n";
  t += "mode " + s.mode + "\n";
  t += "prefix " + s.prefix + "\n";
  t += "user " + std::to_string(s.uid) + "\n";
  t += "old " + std::to_string(s.old_tree.dev) + " " + std::to_string(s.old_tree.ino) + "\n";
  t += "new " + std::to_string(s.new_tree.dev) + " " + std::to_string(s.new_tree.ino) + "\n";
  t += "stage " + std::to_string(s.stage.dev) + " " + std::to_string(s.stage.ino) + "\n";
  t += "top " + std::to_string(s.top.uid) + " " + std::to_string(s.top.gid) + " " +
       std::to_string(s.top.mode) + "\n";
  if (!s.work.empty()) t += "work " + s.work + "\n";
  for (const qm::update::holder& h : s.holders)
    t += "holder " + std::to_string(h.pid) + " " + std::to_string(h.start) + "\n";
  t += "word " + s.word + "\n";
  t += "end " + std::to_string(s.sequence) + "\n";
  return t;
}

bool parse(const std::string& text, qm::update::update_state* out) {
  qm::update::update_state s;
  std::istringstream in(text);
  std::string line;
  bool head = false, end = false;
  while (!end && std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (!head) {
      unsigned version = 0;
      if (key != kHead || !(words >> version >> s.sequence) || version != 1) return false;
      head = true;
    } else if (key == "mode") {
      words >> s.mode;
    } else if (key == "prefix") {
      s.prefix = line.size() > 7 ? line.substr(7) : std::string();
    } else if (key == "user") {
      words >> s.uid;
    } else if (key == "old") {
      words >> s.old_tree.dev >> s.old_tree.ino;
    } else if (key == "new") {
      words >> s.new_tree.dev >> s.new_tree.ino;
    } else if (key == "stage") {
      words >> s.stage.dev >> s.stage.ino;
    } else if (key == "top") {
      words >> s.top.uid >> s.top.gid >> s.top.mode;
    } else if (key == "work") {
      s.work = line.size() > 5 ? line.substr(5) : std::string();
    } else if (key == "holder") {
      qm::update::holder h{};
      if (words >> h.pid >> h.start) s.holders.push_back(h);
    } else if (key == "word") {
      words >> s.word;
    } else if (key == "end") {
      uint64_t sequence = 0;
      // A torn read ends with another block's number.
      if (!(words >> sequence) || sequence != s.sequence) return false;
      end = true;
    }
  }
  if (!end) return false;
  *out = std::move(s);
  return true;
}

bool read_block(int fd, std::string* out) {
  char buf[kBlock];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out->assign(buf, strnlen(buf, got));
  return true;
}

}  // namespace

namespace qm::update {

std::string stage_head(const std::string& prefix) {
  return prefix.substr(0, prefix.rfind('/')) + "/" + kStageName;
}

bool is_stage_name(const std::string& name) {
  const size_t head = strlen(kStageName);
  if (name.size() != head + kStageLetters || name.compare(0, head, kStageName) != 0) return false;
  for (size_t i = head; i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool word_final(const std::string& word) {
  return word == kWordDone || word == kWordRolledBack || word == kWordUnchanged;
}

bool word_before_change(const std::string& word) {
  return word == kWordStaging || word == kWordStarting;
}

bool installation_changed(const update_state& s) {
  if (word_before_change(s.word)) return false;
  if (s.mode != "swap" || !s.old_tree || s.prefix.find('/') == std::string::npos) return true;
  // Installing, checking or rolling back: the exchange is one step, so the installation changed
  // exactly when the previous one no longer stands at the prefix.
  const size_t slash = s.prefix.rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : s.prefix.substr(0, slash);
  qm::unique_fd parent_fd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return !parent_fd || !(tree_at(parent_fd.get(), s.prefix.c_str() + slash + 1) == s.old_tree);
}

uint64_t process_start(pid_t pid) {
  std::string stat;
  if (pid <= 0 ||
      !qm::platform::read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096, &stat))
    return 0;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 1));
  // Fields after the name: state is the 3rd field of the line, the start time the 22nd.
  std::string field;
  std::string state;
  rest >> state;
  if (state == "Z" || state == "X") return 0;  // ended, only waiting to be reaped
  for (int i = 4; i < 22 && rest >> field; ++i) {
  }
  uint64_t start = 0;
  return rest >> start ? start : 0;
}

holder holder_of(pid_t pid) { return holder{pid, process_start(pid)}; }

bool holders_alive(const update_state& s) {
  for (const holder& h : s.holders)
    if (h.start != 0 && process_start(h.pid) == h.start) return true;
  return false;
}

bool state_read_fd(int fd, update_state* s) {
  // A write under way shows as a torn block: read again a few times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string text;
    if (!read_block(fd, &text)) return false;
    if (parse(text, s)) return true;
    usleep(5000);
  }
  return false;
}

bool record_read(int stage_fd, uid_t owner, update_state* s, std::string* why) {
  std::string reason;
  qm::unique_fd fd(
      openat(stage_fd, kStateName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    const int err = errno;
    reason = err == ENOENT   ? "there is no record of an update in it"
             : err == ELOOP  ? "its record is a symbolic link"
             : err == EACCES ? "it cannot be looked into"
                             : std::string("its record cannot be opened: ") + strerror(err);
  } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = S_ISFIFO(st.st_mode) ? "its record is a FIFO" : "its record is no regular file";
  } else if (st.st_uid != owner) {
    reason = "its record is " + qm_path_owner_name(st.st_uid) + "'s";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    reason = "others may write its record";
  } else if (static_cast<uint64_t>(st.st_size) > kBlock) {
    reason = "its record is larger than a record";
  } else if (!state_read_fd(fd.get(), s)) {
    reason = "its record cannot be read";
  }
  if (why) *why = reason;
  return reason.empty();
}

bool state_read(const std::string& stage, update_state* s) {
  qm::unique_fd dir(open(stage.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return dir && fstat(dir.get(), &st) == 0 && record_read(dir.get(), st.st_uid, s, nullptr);
}

bool state_write(int stage_fd, update_state* s) {
  qm::unique_fd fd(openat(stage_fd, kStateName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {}, dir {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      fstat(stage_fd, &dir) != 0)
    return false;
  update_state before;
  if (st.st_size > 0 && state_read_fd(fd.get(), &before)) s->sequence = before.sequence + 1;
  // The folder it is written in: a folder renamed to a stage's name is no stage of this record.
  s->stage = tree_id{static_cast<uint64_t>(dir.st_dev), static_cast<uint64_t>(dir.st_ino)};
  const std::string text = text_of(*s);
  if (text.size() >= kBlock) return false;
  std::string block(kBlock, '\0');
  memcpy(block.data(), text.data(), text.size());
  // Readable by every user, whatever the umask: windows of other users wait on it.
  return fchmod(fd.get(), 0644) == 0 &&
         pwrite(fd.get(), block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
}

bool state_change(int stage_fd, const std::function<void(update_state&)>& change) {
  update_state s;
  if (!record_read(stage_fd, geteuid(), &s, nullptr)) return false;
  change(s);
  return state_write(stage_fd, &s);
}

std::vector<std::string> stages_beside(const std::string& prefix) {
  std::vector<std::string> out;
  const std::string head = stage_head(prefix);
  const std::string parent = head.substr(0, head.rfind('/'));
  DIR* d = opendir(parent.empty() ? "/" : parent.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (is_stage_name(e->d_name)) out.push_back(parent + "/" + e->d_name);
  closedir(d);
  return out;
}

bool trusted_record(const std::string& prefix, update_state* out, std::string* stage_out) {
  struct stat installed {};
  if (lstat(prefix.c_str(), &installed) != 0) return false;
  bool found = false;
  for (const std::string& stage : stages_beside(prefix)) {
    // Anyone who may write the folder beside the installation may make a stage there: only
    // root's and the installation owner's count, and only as they made them. (Others may pass
    // through a stage, not list it: it is opened only as a path.)
    qm::unique_fd dir(open(stage.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat d {};
    if (!dir || fstat(dir.get(), &d) != 0 || (d.st_uid != 0 && d.st_uid != installed.st_uid))
      continue;
    update_state s;
    if (!record_read(dir.get(), d.st_uid, &s, nullptr) || s.uid != d.st_uid ||
        s.prefix != prefix || word_final(s.word) ||
        (s.stage && !(s.stage == tree_id{static_cast<uint64_t>(d.st_dev),
                                          static_cast<uint64_t>(d.st_ino)})))
      continue;
    const bool alive = holders_alive(s);
    // Killed before it changed anything: the installation is the one it always was.
    if (!alive && !installation_changed(s)) continue;
    // An update that runs comes before one that was interrupted.
    if (found && !alive) continue;
    found = true;
    if (stage_out) *stage_out = stage;
    *out = std::move(s);
    if (alive) return true;
  }
  return found;
}

tree_id tree_at(int dir_fd, const char* name) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  return tree_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace qm::update
