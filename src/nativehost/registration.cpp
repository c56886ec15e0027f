// Native-messaging manifests for the user's browsers.
#include "nativehost/registration.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nativehost/json.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/raii.h"
#include "platform/xdg_paths.h"

#ifndef QM_CHROME_EXTENSION_ID
#define QM_CHROME_EXTENSION_ID ""
#endif
#ifndef QM_EDGE_EXTENSION_ID
#define QM_EDGE_EXTENSION_ID ""
#endif
#ifndef QM_FIREFOX_ADDON_ID
#define QM_FIREFOX_ADDON_ID ""
#endif

const qm_nh_browser qm_nh_browsers[QM_NH_BROWSER_COUNT] = {
    {"Google Chrome", "google-chrome", false, "NativeMessagingHosts", false, false},
    {"Chromium", "chromium", false, "NativeMessagingHosts", false, false},
    {"Brave", "BraveSoftware/Brave-Browser", false, "NativeMessagingHosts", false, false},
    {"Vivaldi", "vivaldi", false, "NativeMessagingHosts", false, false},
    {"Microsoft Edge", "microsoft-edge", false, "NativeMessagingHosts", false, true},
    {"Firefox", ".mozilla", true, "native-messaging-hosts", true, false},
};

namespace {

constexpr size_t kManifestBytes = 4096;
const qm_nh_ids kBuiltInIds = {QM_CHROME_EXTENSION_ID, QM_EDGE_EXTENSION_ID, QM_FIREFOX_ADDON_ID};

bool absolute(const char* p) { return p && p[0] == '/'; }
bool present(const char* p) { return p && p[0]; }

bool is_dir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool copy_out(const std::string& s, char* buffer, size_t size) {
  if (!buffer || s.empty() || s.size() >= size) return false;
  memcpy(buffer, s.c_str(), s.size() + 1);
  return true;
}

// The manifest names the host by its path; a path that JSON could only carry with replacement
// characters would name another file.
bool utf8_clean(const char* text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = qm_nm::utf8_sequence(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Browsers read their settings from $HOME; the password database stands in only without it,
// and for root also when $HOME leads into another user's folders (platform/xdg_paths.h).
std::string home_folder() {
  const std::string home = qm_home_dir();
  return absolute(home.c_str()) ? home : std::string();
}

// XDG_CONFIG_HOME under the same rule, else empty (the home's .config).
std::string config_folder() {
  const char* x = getenv("XDG_CONFIG_HOME");
  return absolute(x) ? qm_xdg_dir("XDG_CONFIG_HOME", ".config") : std::string();
}

std::string root_of(size_t browser, const std::string& home, const char* config_home) {
  const qm_nh_browser& b = qm_nh_browsers[browser];
  if (home.empty()) return {};
  if (b.under_home) return home + "/" + b.folder;
  std::string config = absolute(config_home) ? std::string(config_home) : home + "/.config";
  return config + "/" + b.folder;
}

// Replaces the manifest in the folder `dir` (at `dir_path`) with `data` in one step: a temporary
// file beside it, made 0644 with O_EXCL, flushed and renamed over the old one, so a browser
// never reads half a manifest. Both names are in the folder as it was checked.
bool replace_file(int dir, const std::string& dir_path, const char* name, const char* data,
                  size_t n) {
  std::string tmp;
  qm::unique_fd fd = qm_path_create_temp(dir, dir_path.c_str(), std::string(".") + name + ".",
                                         0644, &tmp, nullptr);
  if (!fd) return false;
  bool ok = qm_nm::write_all(fd.get(), data, n) && fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
  fd.reset();
  if (ok && renameat(dir, tmp.c_str(), dir, name) == 0) {
    qm::unique_fd d(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) fsync(d.get());
    return true;
  }
  unlinkat(dir, tmp.c_str(), 0);
  return false;
}

std::string manifest_name() { return std::string(QM_NH_HOST_NAME) + ".json"; }

}  // namespace

bool qm_nh_store_id_valid(const char* text) {
  if (!text || strnlen(text, QM_NH_STORE_ID_LENGTH + 1) != QM_NH_STORE_ID_LENGTH) return false;
  for (size_t i = 0; i < QM_NH_STORE_ID_LENGTH; ++i)
    if (text[i] < 'a' || text[i] > 'p') return false;
  return true;
}

int qm_nh_allowed_ids(bool edge_rule, const char* chrome, const char* edge, const char* out[2]) {
  int n = 0;
  if (!out) return 0;
  if (edge_rule && qm_nh_store_id_valid(edge)) out[n++] = edge;
  if (qm_nh_store_id_valid(chrome) && (n == 0 || strcmp(out[0], chrome) != 0)) out[n++] = chrome;
  return n;
}

bool qm_nh_install_prefix(char* buffer, size_t size) {
  char prefix[PATH_MAX];
  if (!qm_platform_exe_prefix(prefix, sizeof prefix)) return false;
  const std::string root(prefix);
  if (!is_dir((root == "/" ? "" : root) + "/share/quaymarten")) return false;
  return copy_out(root, buffer, size);
}

bool qm_nh_browser_root(size_t browser, char* buffer, size_t size) {
  if (browser >= QM_NH_BROWSER_COUNT) return false;
  return copy_out(root_of(browser, home_folder(), config_folder().c_str()), buffer, size);
}

bool qm_nh_write_into_with(const char* folder, size_t browser, const char* prefix,
                           const qm_nh_ids* ids) {
  if (!absolute(folder) || browser >= QM_NH_BROWSER_COUNT || !absolute(prefix) || !ids)
    return false;
  const qm_nh_browser& b = qm_nh_browsers[browser];
  std::string host = std::string(strcmp(prefix, "/") == 0 ? "" : prefix) + "/bin/" +
                     QM_NH_HOST_PROGRAM;
  struct stat st{};
  if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(host.c_str(), X_OK) != 0 ||
      !utf8_clean(host.c_str()))
    return false;

  char data[kManifestBytes];
  qm_nm::writer w{data, sizeof data, 0, true};
  qm_nm::raw(&w, "{\n  \"name\": ");
  qm_nm::str(&w, QM_NH_HOST_NAME);
  qm_nm::raw(&w, ",\n  \"description\": \"Quaymarten native messaging host\",\n  \"path\": ");
  qm_nm::str(&w, host.c_str());
  qm_nm::raw(&w, ",\n  \"type\": \"stdio\",\n");
  if (b.firefox_form) {
    if (!present(ids->firefox) || !utf8_clean(ids->firefox)) return false;
    qm_nm::raw(&w, "  \"allowed_extensions\": [\n    ");
    qm_nm::str(&w, ids->firefox);
    qm_nm::raw(&w, "\n  ]\n}\n");
  } else {
    const char* chosen[2];
    int n = qm_nh_allowed_ids(b.edge_rule, ids->chrome, ids->edge, chosen);
    if (n == 0) return false;
    qm_nm::raw(&w, "  \"allowed_origins\": [");
    for (int i = 0; i < n; ++i) {
      // Valid identifiers are 'a' to 'p' only: nothing to escape.
      qm_nm::fmt(&w, "%s\n    \"chrome-extension://%s/\"", i ? "," : "", chosen[i]);
    }
    qm_nm::raw(&w, "\n  ]\n}\n");
  }
  if (!w.ok) return false;

  // The browser's folder and its native-messaging folder are used only under the path rules
  // and when they are the user's own: the manifest never lands in another user's browser.
  // One walk to the browser's folder, then its native-messaging folder made from that folder
  // as it was judged, never from its path again.
  std::string root, dir;
  qm::unique_fd top = qm_path_open_own_dir(folder, nullptr, &root);
  if (!top) return false;
  qm::unique_fd hosts =
      qm_path_make_dir_at(top.get(), root.c_str(), b.hosts_folder, 0755, nullptr, &dir, true);
  return hosts && replace_file(hosts.get(), dir, manifest_name().c_str(), data, w.length);
}

bool qm_nh_write_into(const char* folder, size_t browser, const char* prefix) {
  return qm_nh_write_into_with(folder, browser, prefix, &kBuiltInIds);
}

int qm_nh_register_all_in(const qm_nh_layout* layout) {
  if (!layout || !absolute(layout->home) || !absolute(layout->prefix)) return 0;
  int written = 0;
  for (size_t i = 0; i < QM_NH_BROWSER_COUNT; ++i) {
    std::string root = root_of(i, layout->home, layout->config_home);
    // A browser that is not installed gets nothing, not even its folder.
    if (is_dir(root) && qm_nh_write_into_with(root.c_str(), i, layout->prefix, &layout->ids))
      ++written;
  }
  return written;
}

int qm_native_host_register_all() {
  char prefix[PATH_MAX];
  if (!qm_nh_install_prefix(prefix, sizeof prefix)) return 0;
  const std::string home = home_folder(), config = config_folder();
  qm_nh_layout layout{prefix, home.c_str(), config.c_str(), kBuiltInIds};
  return qm_nh_register_all_in(&layout);
}

bool qm_native_host_connect(size_t) { return false; }

int qm_native_host_refresh_bookmarks() { return 0; }

bool qm_native_host_disconnect(size_t browser) {
  char root[PATH_MAX];
  if (!qm_nh_browser_root(browser, root, sizeof root)) return false;
  const std::string dir = std::string(root) + "/" + qm_nh_browsers[browser].hosts_folder;
  qm::unique_fd hosts = qm_path_open_own_dir(dir.c_str(), nullptr);
  if (!hosts) return errno == ENOENT;
  return unlinkat(hosts.get(), manifest_name().c_str(), 0) == 0 || errno == ENOENT;
}
