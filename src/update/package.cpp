// An installation that the package manager owns is updated through it, so that dpkg's record
// of the installed files stays true: the new package is installed by apt-get (which refuses
// before it changes anything when a dependency is missing), and a roll-back installs the
// previous version again from a package rebuilt out of dpkg's own records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/raii.h"
#include "platform/small_file.h"
#include "update/internal.h"

namespace {

// Asks dpkg whether it owns an installation and what state the package is in, and rebuilds the
// installed package as a .deb. Programs run through the `runner` the caller passes; a zero result
// counts as success, and lines_of cuts up the longer outputs. package_complete rests on
// package_query, which shares parse_package_status with control_of. rebuild_installed gathers
// control fields, digests and the file list before it creates a scratch tree under `work`, then
// fills the tree, packs it and removes it.
constexpr const char* kPackage = "quaymarten";
constexpr size_t kQueryBytes = 1 << 18;
// dpkg's database of what each package installed.
constexpr const char* kInfo = "/var/lib/dpkg/info/";
constexpr size_t kListBytes = 1 << 20;

// Needs text that ends in a NUL. Empty lines are kept as empty strings, but a final line feed adds
// none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const char* text) {
  std::vector<std::string> out;
  const char* p = text;
  while (*p) {
    const char* nl = strchr(p, '\n');
    const size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
    out.emplace_back(p, n);
    p += n + (nl ? 1 : 0);
  }
  return out;
}

bool write_whole(const std::string& path, const std::string& data, mode_t mode) {
  // O_EXCL makes this fail if the file exists, so nothing is overwritten. The umask still applies
  // to `mode`.
  qm::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = write(fd.get(), data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  // close can report a write error that came late, so its result counts; release keeps the
  // destructor from closing the descriptor again.
  return close(fd.release()) == 0;
}

// The control fields of the installed package without dpkg's own bookkeeping (its status and
// the conffiles it remembers); empty unless its files are all installed and configured.
std::string control_of(const char* status_text) {
  std::string control;
  bool installed = false, skipping = false;
  for (const std::string& line : lines_of(status_text)) {
    if (line.empty()) continue;
    // A line that starts with a blank continues the field above it and leaves `skipping` as it
    // was, so the file lines under "Conffiles:" are dropped along with their heading.
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation) {
      skipping = line.rfind("Status:", 0) == 0 || line.rfind("Conffiles:", 0) == 0 ||
                 line.rfind("Config-Version:", 0) == 0;
      qm::update::package_status st;
      // The value starts after the 8 characters of "Status: ". With no such line, or one that does
      // not parse, `installed` stays false and the result is empty.
      if (line.rfind("Status: ", 0) == 0 && qm::update::parse_package_status(line.substr(8), &st))
        installed = st.complete();
    }
    if (!skipping) control += line + "\n";
  }
  return installed ? control : std::string();
}

// Every folder from root down to path, made with `mode` for the last and 0755 above it.
bool make_folders(const std::string& root, const std::string& path, mode_t mode) {
  std::string at = root;
  // Starts behind the leading '/' that `path` must have. "/usr/share/x" makes /usr, /usr/share and
  // /usr/share/x below root in turn.
  size_t pos = 1;
  while (pos <= path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    at = root + path.substr(0, end);
    const bool last = end == path.size();
    if (mkdir(at.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) return false;
    // mkdir's mode is cut by the umask, and the folder may already exist with 0755 as the parent
    // of an earlier path; chmod sets the wanted mode in both cases.
    if (last) return chmod(at.c_str(), mode) == 0;
    pos = end + 1;
  }
  return true;
}

}  // namespace

namespace qm::update {

bool package_owned(const std::string& prefix, const runner& run) {
  const std::string program = prefix + "/bin/quaymarten";
  char out[4096];
  if (run({"/usr/bin/dpkg-query", "-S", program}, 0, out, sizeof out) != 0) return false;
  // The whole line must match, so a package or a path whose name merely begins the same way does
  // not count.
  for (const std::string& line : lines_of(out))
    if (line == std::string(kPackage) + ": " + program) return true;
  return false;
}

bool package_lists(const std::string& prefix) {
  std::string list;
  if (!qm::platform::read_small_file(std::string(kInfo) + kPackage + ".list", kListBytes, &list))
    return false;
  // The line feeds on both sides tie the match to a whole line, so "/bin/quaymarten-gui" does not
  // pass for the program. The one put before the list lets its first line match.
  const std::string line = "\n" + prefix + "/bin/quaymarten\n";
  return ("\n" + list).find(line) != std::string::npos;
}

bool parse_package_status(const std::string& text, package_status* out) {
  static const char* const wants[] = {"unknown", "install", "hold", "deinstall", "purge"};
  static const char* const flags[] = {"ok", "reinstreq"};
  static const char* const states[] = {"not-installed",   "config-files",     "half-installed",
                                       "unpacked",        "half-configured",  "triggers-awaited",
                                       "triggers-pending", "installed"};
  // Two spaces in a row yield an empty word, which makes the count wrong and refuses the text.
  // "install ok installed" passes. On failure *out is left as it was.
  const std::vector<std::string> words = split(text, ' ');
  auto one_of = [](const std::string& w, const auto& list) {
    for (const char* known : list)
      if (w == known) return true;
    return false;
  };
  if (words.size() != 3 || !one_of(words[0], wants) || !one_of(words[1], flags) ||
      !one_of(words[2], states))
    return false;
  *out = {words[0], words[1], words[2]};
  return true;
}

// The first word is ignored: a package on hold, "hold ok installed", is complete too.
bool package_status::complete() const {
  // Trigger processing that is still due (here or in the package it waits for) changes none
  // of the package's files: they are all in place and configured.
  return flag == "ok" &&
         (state == "installed" || state == "triggers-pending" || state == "triggers-awaited");
}

bool package_query(const runner& run, package_status* out) {
  char buf[512];
  if (run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", kPackage}, 0, buf, sizeof buf) != 0)
    return false;
  return parse_package_status(buf, out);
}

// `status` may be null and is written on failure only: dpkg's state word, or "missing" when the
// query fails or its answer does not parse.
bool package_complete(const runner& run, std::string* status) {
  package_status st;
  if (!package_query(run, &st)) {
    if (status) *status = "missing";
    return false;
  }
  if (st.complete()) return true;
  if (status) *status = st.state;
  return false;
}

// /dev/null reads as an empty source list, so the sources come from the folder `parts` alone.
std::vector<std::string> apt_without_sources(const std::string& parts) {
  return {"-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + parts,
          "-o", "Dir::Cache::pkgcache=",          "-o", "Dir::Cache::srcpkgcache="};
}

bool rebuild_installed(const std::string& work, const std::string& deb, const runner& run) {
  std::vector<char> out(kQueryBytes);
  if (run({"/usr/bin/dpkg-query", "-s", kPackage}, 0, out.data(), out.size()) != 0) return false;
  const std::string control = control_of(out.data());
  if (control.empty()) return false;
  std::string digests;
  // A package may carry no md5sums, so a failed query or empty output just leaves `digests` empty.
  // A path that is named but cannot be read does stop the rebuild.
  if (run({"/usr/bin/dpkg-query", "--control-path", kPackage, "md5sums"}, 0, out.data(),
          out.size()) == 0) {
    const std::vector<std::string> paths = lines_of(out.data());
    if (!paths.empty() && !qm::platform::read_small_file(paths[0], kQueryBytes, &digests))
      return false;
  }
  if (run({"/usr/bin/dpkg-query", "-L", kPackage}, 0, out.data(), out.size()) != 0) return false;
  const std::vector<std::string> listed = lines_of(out.data());

  const std::string tree = work + "/previous";
  // Returns false so that a failing step can clean up and fail in one statement; the success path
  // calls it for the removal alone.
  auto undo = [&] {
    run({"/bin/rm", "-rf", tree});
    return false;
  };
  if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/DEBIAN").c_str(), 0755) != 0)
    return undo();
  if (!write_whole(tree + "/DEBIAN/control", control, 0644) ||
      (!digests.empty() && !write_whole(tree + "/DEBIAN/md5sums", digests, 0644)))
    return undo();
  // --parents recreates each file's full path below the tree, and -a keeps links, modes and times.
  std::vector<std::string> copy = {"/bin/cp", "-a", "--parents", "-t", tree, "--"};
  // Lets the code below see whether a file was added; cp fails when it is given no source.
  const size_t fixed = copy.size();
  for (const std::string& path : listed) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0) continue;
    // Folders are made one by one, since cp -a on a folder would bring in its whole content, files
    // of other packages included. lstat makes a link to a folder count as a file, so it is copied
    // as a link.
    if (S_ISDIR(st.st_mode)) {
      if (path != "/." && !make_folders(tree, path, st.st_mode & 07777)) return undo();
    } else {
      copy.push_back(path);
    }
  }
  // --root-owner-group records root as the owner of the packed files whoever runs this, and -Znone
  // leaves out compression.
  if ((copy.size() > fixed && run(copy) != 0) ||
      run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "-b", tree, deb}) != 0) {
    // A failed build may leave part of a package behind, which must not be taken for a usable one.
    run({"/bin/rm", "-f", deb});
    return undo();
  }
  undo();
  return true;
}

}  // namespace qm::update

int qm_update_needs_root(const char* application_path) {
  const std::string prefix = application_path ? application_path : QM_UPDATE_DEFAULT_PREFIX;
  // The user id is tested first, so root gets 0 without dpkg-query being started.
  return geteuid() != 0 &&
         qm::update::package_owned(prefix, {qm::update::run_programs, nullptr});
}
