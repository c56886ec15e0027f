// Clearing an installation of its programs before (and while) an update changes it: every
// window is first asked whether it can be reached, and only when all can is each asked to quit
// (it leaves a waiter of its own, which starts it again once the update is over); anything
// else that runs from the installation stops the update. Windows that quit are recorded in the
// attempt, so that the script can tell in its log whether they came back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/raii.h"
#include "platform/small_file.h"
#include "update/internal.h"

namespace {

using qm::update::running_program;

// A window that is starting is not reachable for a moment (its endpoint is not open yet), and
// one that quits for another update is about to be a waiter: they are looked at again.
constexpr uint64_t kStartingMs = 5000;
// A window asked to quit: how long its answer and its end may take (its transfers pause or are
// cancelled first).
constexpr uint32_t kAnswerMs = 10000;
constexpr uint64_t kGoneMs = 60000;
// Programs that are no windows (a native host a browser started, `quaymarten version`) end by
// themselves; the script gives them this long before it gives up.
constexpr uint64_t kOthersMs = 10000;
constexpr int kRounds = 10;
constexpr useconds_t kLookUs = 100000;

// The process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) { return qm::update::process_start(pid) == 0; }

std::string refusal(const running_program& p, const std::string& why = {}) {
  std::string text = "Quaymarten is running for " + qm::update::user_name(p.uid) + " (pid " +
                     std::to_string(p.pid) + ")";
  if (!why.empty()) text += " and did not quit (" + qm::update::printable(why) + ")";
  return text + ": it must quit first.";
}

bool ask(const qm::update::clearing& c, const running_program& w, const char* verb,
         uint32_t timeout_ms, std::string* answer) {
  char reply[96] = "";
  const bool reached = c.ask(w.uid, w.getenv("QM_RUNTIME_DIR"), w.getenv("XDG_RUNTIME_DIR"),
                             c.prefix.c_str(), verb, timeout_ms, reply, sizeof reply);
  *answer = reply;
  return reached && *answer != "err controller_error";
}

bool stale(const qm::update::clearing& c, const running_program& p) {
  return p.deleted || p.exe.rfind(qm::update::stage_head(c.prefix), 0) == 0;
}

}  // namespace

namespace qm::update {

bool record_window(const std::string& dir, const running_program& w) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const char* display = w.getenv("DISPLAY");
  if (!display) display = w.getenv("WAYLAND_DISPLAY");
  // One line each: a value that would break the record is left out.
  auto line = [](const char* v) {
    return v && !strchr(v, '\n') ? std::string(v) : std::string();
  };
  const std::string text =
      printable(user_name(w.uid) + " (uid " + std::to_string(w.uid) + ")" +
                (display ? std::string(" on ") + display : std::string())) +
      "\n" + std::to_string(w.uid) + "\n" + line(w.getenv("QM_RUNTIME_DIR")) + "\n" +
      line(w.getenv("XDG_RUNTIME_DIR")) + "\n";
  for (int n = 1; n < 1000; ++n) {
    char name[16];
    snprintf(name, sizeof name, "/%03d", n);
    qm::unique_fd fd(open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
    if (!fd && errno == EEXIST) continue;
    return fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           close(fd.release()) == 0;
  }
  return false;
}

std::vector<std::string> window_record_names(const std::string& dir) {
  std::vector<std::string> names;
  for (int n = 1; n < 1000; ++n) {
    char name[16];
    snprintf(name, sizeof name, "%03d", n);
    if (access((dir + "/" + name).c_str(), F_OK) != 0) break;
    names.push_back(name);
  }
  return names;
}

std::vector<window_record> window_records(const std::string& dir) {
  std::vector<window_record> out;
  for (int n = 1; n < 1000; ++n) {
    char name[16];
    snprintf(name, sizeof name, "/%03d", n);
    std::string text;
    if (!qm::platform::read_small_file(dir + name, 16384, &text)) break;
    const std::vector<std::string> lines = split(text, '\n');
    if (lines.size() < 4) continue;
    window_record r;
    r.description = lines[0];
    r.uid = static_cast<uid_t>(strtoul(lines[1].c_str(), nullptr, 10));
    r.qm_runtime = lines[2];
    r.xdg_runtime = lines[3];
    out.push_back(std::move(r));
  }
  return out;
}

bool clear_programs(const clearing& c, std::string* refused) {
  const uint64_t starting_end = now_ms() + kStartingMs;
  uint64_t others_end = 0;
  std::vector<pid_t> passed;  // left alone (only_stale): named in the log once
  auto left_alone = [&](pid_t pid) {
    return std::find(passed.begin(), passed.end(), pid) != passed.end();
  };
  auto pass = [&](const running_program& p, const std::string& why) {
    if (left_alone(p.pid)) return;
    passed.push_back(p.pid);
    if (c.log)
      c.log("pid " + std::to_string(p.pid) + " of " + user_name(p.uid) + " runs " +
            printable(p.exe.empty() ? std::string("a program of the installation") : p.exe) +
            " and is left running (" + why + ")");
  };
  for (int round = 0; round < kRounds;) {
    if (c.stopped && c.stopped()) {
      refused->clear();
      return false;
    }
    std::vector<running_program> found;
    for (running_program& p : programs_of(c.prefix))
      if ((!c.only_stale || stale(c, p)) && !left_alone(p.pid)) found.push_back(std::move(p));
    auto window_pid = [&](pid_t pid) {
      for (const running_program& p : found)
        if (p.window && p.pid == pid) return true;
      return false;
    };
    std::vector<const running_program*> windows;
    const running_program* other = nullptr;
    const running_program* blocked = nullptr;
    for (const running_program& p : found) {
      // A window's own controller ends with it.
      if (!p.window && window_pid(p.ppid)) continue;
      if (!p.window) {
        if (!other) other = &p;
        continue;
      }
      // Only root may ask another user's window; a window whose session cannot be read
      // cannot be reached.
      if (!c.ask || (geteuid() != 0 && p.uid != geteuid()) || !p.env_read || p.exe_hidden) {
        if (!blocked) blocked = &p;
        continue;
      }
      windows.push_back(&p);
    }
    if (blocked) {
      if (!c.only_stale) {
        *refused = refusal(*blocked);
        return false;
      }
      pass(*blocked, "it cannot be asked to quit");
      continue;
    }
    if (other) {
      if (c.only_stale) {
        pass(*other, "it is no window");
        continue;
      }
      // Anything else stops the update; the script gives such programs (a native host a
      // browser started, `quaymarten version`) a moment to end by themselves.
      if (!others_end) others_end = now_ms() + (c.wait_for_others ? kOthersMs : 0);
      if (now_ms() >= others_end) {
        *refused = refusal(*other);
        return false;
      }
      usleep(kLookUs);
      continue;
    }
    if (windows.empty()) return true;
    // Every window must be reachable before any is asked to quit.
    const running_program* unreachable = nullptr;
    for (const running_program* w : windows) {
      std::string answer;
      if (!ask(c, *w, QM_UPDATE_WINDOW_PROBE, kAnswerMs, &answer) && !gone(w->pid)) {
        unreachable = w;
        break;
      }
    }
    if (unreachable) {
      if (now_ms() < starting_end) {
        usleep(2 * kLookUs);
        continue;
      }
      if (c.only_stale) {
        pass(*unreachable, "it cannot be reached");
        continue;
      }
      *refused = refusal(*unreachable, "not reachable");
      return false;
    }
    for (const running_program* w : windows) {
      std::string answer;
      const bool reached = ask(c, *w, QM_UPDATE_WINDOW_QUIT, kAnswerMs, &answer);
      if (!reached || (answer != "ok quitting" && answer != "err closing")) {
        if (gone(w->pid)) continue;  // it ended by itself meanwhile
        const std::string why = !reached                        ? "not reachable"
                                : answer == "err not_answering" ? "not_answering"
                                : answer.rfind("err ", 0) == 0  ? answer.substr(4)
                                                                : answer;
        if (c.only_stale) {
          pass(*w, "it did not quit: " + printable(why));
          continue;
        }
        *refused = refusal(*w, why);
        return false;
      }
      // From here on it comes back through its waiter whatever happens next.
      if (!c.records.empty() && !record_window(c.records, *w) && c.log)
        c.log("the window of " + user_name(w->uid) + " could not be recorded");
      if (c.log) c.log("the window of " + user_name(w->uid) + " quits for the update");
      const uint64_t end = now_ms() + kGoneMs;
      while (!gone(w->pid)) {
        if ((c.stopped && c.stopped()) || now_ms() >= end) {
          *refused = refusal(*w, "within " + std::to_string(kGoneMs / 1000) + " seconds");
          return false;
        }
        usleep(kLookUs);
      }
    }
    ++round;
  }
  for (const running_program& p : programs_of(c.prefix))
    if ((!c.only_stale || stale(c, p)) && !left_alone(p.pid)) {
      *refused = refusal(p);
      return false;
    }
  return true;
}

}  // namespace qm::update
