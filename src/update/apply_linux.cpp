// Applies a verified ".deb": unpack it beside the artifact, check the unpacked installation
// against its signed manifest and the package's declared name and version, copy it into a
// fresh stage next to the installed one, check the copy again and run its programs once, let
// the caller have a last word, and start the swap script.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "update/internal.h"

namespace {

constexpr size_t kMaxPath = 4096;
constexpr const char* kPrefixName = "/quaymarten";
constexpr const char* kFailed =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";

// The swap script. Arguments: $1 the installing process, $2 the stage, $3 the installed
// prefix, $4 the unpacked package, $5 the work folder. It waits for the installer's process to
// end, swaps the prefixes, and puts the previous installation back (and starts it) whenever the
// move or the start of the new one fails.
//
// A start counts only once the new window says so: it is started in the background with
// QM_UPDATE_READY_ENV naming "$5/window-started" and writes one word there. "ready": its event
// loop runs. "no-display": nothing in this environment (no DISPLAY, or a server that does not
// answer) can show a window, which holds for the previous version as much as for the new one,
// so that start is judged by the programs alone: the window's --snapshot and `quaymarten
// version` must run. A window that ends without a word, says anything else, or has said
// nothing after 60 s (it is then killed) failed to start.
constexpr const char* kSwapScript =
    "exec >>\"$5/apply.log\" 2>&1\n"
    "r=\"$5/window-started\"\n"
    "trap '/bin/rm -f \"$r\" \"$r.tmp\"; /bin/rm -rf \"$4\";"
    " [ -e \"$2/previous.app\" ] || /bin/rm -rf \"$2\"' EXIT\n"
    "i=0\n"
    "while /bin/kill -0 \"$1\" 2>/dev/null; do\n"
    "  i=$((i+1)); [ \"$i\" -ge 120 ] && exit 1\n"
    "  /bin/sleep 1\n"
    "done\n"
    "[ -d \"$3\" ] && [ ! -L \"$3\" ] || exit 1\n"
    "/bin/mv \"$3\" \"$2/previous.app\" || exit 1\n"
    "if ! /bin/mv \"$2/quaymarten\" \"$3\"; then /bin/mv \"$2/previous.app\" \"$3\"; exit 1; fi\n"
    "start() {\n"
    "  /bin/rm -f \"$r\"\n"
    "  " QM_UPDATE_READY_ENV "=\"$r\" /usr/bin/setsid \"$1/bin/quaymarten-gui\""
    " </dev/null >/dev/null 2>&1 &\n"
    "  p=$!\n"
    "  n=0\n"
    "  end=$(($(/bin/date +%s) + 60))\n"
    "  while [ ! -s \"$r\" ]; do\n"
    "    if ! /bin/kill -0 \"$p\" 2>/dev/null ||"
    " /bin/grep -qs '^State:.Z' \"/proc/$p/status\"; then\n"
    "      [ -s \"$r\" ] && break\n"
    "      wait \"$p\"\n"
    "      echo \"quaymarten-update: $1: the window ended with status $? before it was up\"\n"
    "      return 1\n"
    "    fi\n"
    "    n=$((n+1))\n"
    "    if [ $((n % 10)) -eq 0 ] && [ \"$(/bin/date +%s)\" -ge \"$end\" ]; then\n"
    "      /bin/kill -KILL \"$p\"; wait \"$p\"\n"
    "      echo \"quaymarten-update: $1: the window was not up after 60 s\"\n"
    "      return 1\n"
    "    fi\n"
    "    /bin/sleep 0.1\n"
    "  done\n"
    "  read -r w <\"$r\"\n"
    "  case \"$w\" in\n"
    "    " QM_UPDATE_READY_UP ") return 0 ;;\n"
    "    " QM_UPDATE_READY_NO_DISPLAY ")\n"
    "      echo \"quaymarten-update: $1: no display to show the window on;"
    " its programs must run\"\n"
    "      \"$1/bin/quaymarten-gui\" --snapshot >/dev/null &&"
    " \"$1/bin/quaymarten\" version >/dev/null\n"
    "      return ;;\n"
    "  esac\n"
    "  echo \"quaymarten-update: $1: the window reported '$w'\"\n"
    "  return 1\n"
    "}\n"
    "if ! start \"$3\"; then\n"
    "  /bin/mv \"$3\" \"$2/failed.app\" && /bin/mv \"$2/previous.app\" \"$3\"\n"
    "  start \"$3\"\n"
    "  exit 1\n"
    "fi\n"
    "/bin/rm -rf \"$2/previous.app\"\n"
    "/bin/rm -f \"$5/artifact.deb\"\n";

// The programs of an installation, each run once from the stage with arguments that make it
// start, do nothing of consequence and end with 0: a package whose programs cannot load (a
// missing library, a wrong architecture) is refused before anything moves. The native host
// reads its standard input, which is the null device here, and ends at its end.
constexpr const char* kProgramChecks[][2] = {
    {"/bin/quaymarten", "version"},
    {"/bin/quaymarten-gui", "--snapshot"},
    {"/bin/quaymarten-native-host", nullptr},
};

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The installed prefix must be a real directory now: a missing or linked one would only be
// found by the script after the caller had already been told to quit.
bool prefix_ok(const std::string& p) {
  if (p.size() < 5 || p[0] != '/' || !ends_with(p, kPrefixName) || p.size() == strlen(kPrefixName))
    return false;
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of "Field: value" in dpkg-deb's field output.
std::string field(const char* text, const char* name) {
  const std::string t = text;
  const std::string head = std::string(name) + ": ";
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find('\n', pos);
    if (end == std::string::npos) end = t.size();
    if (t.compare(pos, head.size(), head) == 0)
      return t.substr(pos + head.size(), end - pos - head.size());
    pos = end + 1;
  }
  return {};
}

// mktemp's answer: the template with its six placeholders filled by letters or digits.
bool stage_ok(const std::string& stage, const std::string& templ) {
  if (stage.size() != templ.size() ||
      stage.compare(0, templ.size() - 6, templ, 0, templ.size() - 6))
    return false;
  for (size_t i = templ.size() - 6; i < stage.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(stage[i]))) return false;
  return true;
}

struct apply {
  qm_update_runner_fn runner;
  void* ctx;
  int run(std::initializer_list<const char*> args, int detach = 0, char* out = nullptr,
          size_t out_size = 0) const {
    const char* argv[12];
    size_t n = 0;
    for (const char* a : args) argv[n++] = a;
    argv[n] = nullptr;
    return runner(argv, detach, out, out_size, ctx);
  }
};

}  // namespace

int qm_update_apply_linux(const char* artifact, const char* release_version,
                          const char* application_path, qm_update_runner_fn runner,
                          void* runner_ctx, qm_update_before_swap_fn before_swap,
                          void* before_swap_ctx, char* message_out, size_t message_size) {
  if (message_out && message_size) message_out[0] = '\0';
  uint32_t version[3];
  if (!artifact || !runner || strlen(artifact) >= kMaxPath || !strchr(artifact, '/') ||
      !qm::update::parse_version(release_version, version))
    return QM_UPDATE_APPLY_FAILED;
  const std::string art = artifact;
  const std::string work = art.substr(0, art.rfind('/'));
  const std::string mount = work + "/mount";
  const std::string mounted = mount + "/opt/quaymarten";
  const std::string installed = application_path ? application_path : QM_UPDATE_DEFAULT_PREFIX;
  if (!prefix_ok(installed)) return QM_UPDATE_APPLY_FAILED;
  const size_t parent_len = installed.size() - strlen(kPrefixName);
  const std::string templ =
      (parent_len ? installed.substr(0, parent_len) : std::string()) + "/.quaymarten-update.XXXXXX";
  const std::string staged_tail = "/quaymarten";
  for (const std::string* p : {&work, &mount, &mounted, &installed, &templ})
    if (p->size() + staged_tail.size() + 16 >= kMaxPath) return QM_UPDATE_APPLY_FAILED;

  const apply a{runner, runner_ctx};
  std::string stage;
  int step = 0;
  // own_message: the refusal came from before_swap, whose message stands.
  auto fail = [&](bool own_message = false) {
    if (!stage.empty()) a.run({"/bin/rm", "-rf", stage.c_str()});
    if (step >= 2) a.run({"/bin/rm", "-rf", mount.c_str()});
    if (message_out && message_size && !own_message)
      snprintf(message_out, message_size, "%s", kFailed);
    return QM_UPDATE_APPLY_FAILED;
  };
  char out[kMaxPath];
  auto package_ok = [&]() {
    return a.run({"/usr/bin/dpkg-deb", "-f", artifact, "Package", "Version"}, 0, out, sizeof out) ==
               0 &&
           field(out, "Package") == "quaymarten" && field(out, "Version") == release_version;
  };

  step = 1;
  if (a.run({"/bin/mkdir", "-m", "700", mount.c_str()}) != 0) return fail();
  step = 2;
  if (a.run({"/usr/bin/dpkg-deb", "-x", artifact, mount.c_str()}) != 0) return fail();
  step = 3;
  if (!qm::update::verify_tree(mounted.c_str())) return fail();
  step = 4;
  if (!package_ok()) return fail();
  step = 5;
  if (a.run({"/usr/bin/mktemp", "-d", templ.c_str()}, 0, out, sizeof out) != 0) return fail();
  const std::string first(out, strcspn(out, "\r\n"));
  if (!stage_ok(first, templ)) return fail();  // never delete a path we did not expect
  stage = first;
  const std::string staged = stage + staged_tail;
  step = 6;
  if (a.run({"/bin/cp", "-a", mounted.c_str(), staged.c_str()}) != 0) return fail();
  step = 7;
  if (!qm::update::verify_tree(staged.c_str())) return fail();
  step = 8;
  if (!package_ok()) return fail();
  step = 9;
  for (const auto& check : kProgramChecks) {
    const std::string program = staged + check[0];
    if (a.run({program.c_str(), check[1]}, 0, out, sizeof out) != 0) return fail();
  }
  step = 10;
  if (before_swap &&
      !before_swap(before_swap_ctx, message_out, message_out ? message_size : 0))
    return fail(true);
  step = 11;
  const std::string pid = std::to_string(getpid());
  if (a.run({"/bin/sh", "-c", kSwapScript, "quaymarten-update", pid.c_str(), stage.c_str(),
             installed.c_str(), mount.c_str(), work.c_str()},
            1) != 0)
    return fail();
  return QM_UPDATE_INSTALLER_STARTED;
}
