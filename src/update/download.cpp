// Artifact download into a private per-attempt folder, never beyond the signed size, and its
// verification against the signed size and digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

constexpr size_t kMaxBase = 3500;

const char* suffix_for(const char* platform) {
  if (!strcmp(platform, "macos")) return "dmg";
  if (!strcmp(platform, "linux")) return "deb";
  return "msi";
}

// A real directory owned by us that nobody else may write to.
bool private_dir(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool make_dir(const char* path) { return mkdir(path, 0700) == 0 || errno == EEXIST; }

// Creates every folder on the path in turn.
bool make_path(const char* path) {
  char buf[kMaxBase + 1];
  const size_t n = strlen(path);
  memcpy(buf, path, n + 1);
  for (size_t i = 1; i <= n; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i - 1] == '/') continue;  // repeated or trailing slash
    const char saved = buf[i];
    buf[i] = '\0';
    if (!make_dir(buf)) return false;
    buf[i] = saved;
  }
  return true;
}

struct sink {
  int fd;
  uint64_t size;
  uint64_t total = 0;
  uint64_t reported = 0;
  bool oversized = false;
  bool failed = false;
  qm_update_progress_fn progress;
  void* progress_ctx;
};

// Takes data only while the total stays within the signed size.
size_t write_artifact(char* data, size_t size, size_t count, void* ctx) {
  auto* s = static_cast<sink*>(ctx);
  const size_t n = size * count;
  if (qm::update::stop_asked()) return 0;
  if (n > s->size - s->total) {
    s->oversized = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(s->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s->failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  s->total += n;
  if (s->progress && (s->total == s->size || s->total - s->reported > s->size / 100)) {
    s->reported = s->total;
    s->progress(s->total, s->size, s->progress_ctx);
  }
  return n;
}

// Ends the transfer once the install is asked to stop, also while no data comes.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return qm::update::stop_asked() ? 1 : 0;
}

int fetch_artifact(const char* url, qm_update_write_fn write_fn, void* write_ctx, void*) {
  if (!qm::curl_global_once()) return 2;
  qm::curl_easy_ptr h(curl_easy_init());
  if (!h) return 2;
  CURL* e = h.get();
  const char* ca = qm::update::ca_file();
  const bool ok = curl_easy_setopt(e, CURLOPT_URL, url) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 15L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  // An error page is never written into the artifact file.
                  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_USERAGENT, "Quaymarten-Update") == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_fn) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_WRITEDATA, write_ctx) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, stop_check) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                  (!ca || curl_easy_setopt(e, CURLOPT_CAINFO, ca) == CURLE_OK);
  if (!ok || curl_easy_perform(e) != CURLE_OK) return 2;
  long http = 0;
  return curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &http) == CURLE_OK && http == 200 ? 0 : 2;
}

bool newer_and_signed(const qm_update_release* r, const char* current, const char* platform) {
  return qm_update_verify_signature(r, platform) && qm_version_compare(r->version, current) > 0;
}

}  // namespace

int qm_update_verify_file(const qm_update_release* release, const char* current_version,
                          const char* platform, const char* path) {
  if (!newer_and_signed(release, current_version, platform)) return QM_UPDATE_INSTALL_INVALID;
  if (!path) return QM_UPDATE_INSTALL_IO_ERROR;
  qm::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return QM_UPDATE_INSTALL_IO_ERROR;
  unsigned char digest[32];
  uint64_t length = 0;
  char text[65];
  struct stat st {};
  const bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                  qm::update::sha256_file(fd.get(), release->size, digest, &length) &&
                  length == release->size;
  if (ok) qm::update::hex(digest, sizeof digest, text);
  if (!ok || strcmp(text, release->sha256) != 0) {
    if (S_ISREG(st.st_mode)) unlink(path);
    return QM_UPDATE_INSTALL_INVALID;
  }
  return QM_UPDATE_INSTALLER_STARTED;
}

int qm_update_download_using(const qm_update_release* release, const char* current_version,
                             const char* platform, const char* base, qm_update_progress_fn progress,
                             void* progress_ctx, char* path_out, size_t path_size,
                             qm_update_fetch_fn fetch, void* fetch_ctx) {
  if (!path_out || path_size == 0) return QM_UPDATE_INSTALL_IO_ERROR;
  path_out[0] = '\0';
  if (!newer_and_signed(release, current_version, platform)) return QM_UPDATE_INSTALL_INVALID;
  if (!base || base[0] != '/' || strlen(base) > kMaxBase) return QM_UPDATE_INSTALL_IO_ERROR;
  if (!fetch) return QM_UPDATE_INSTALL_IO_ERROR;

  char updates[kMaxBase + 16];
  snprintf(updates, sizeof updates, "%s/updates", base);
  if (!make_path(base) || !private_dir(base) || !make_dir(updates) || !private_dir(updates))
    return QM_UPDATE_INSTALL_IO_ERROR;

  char attempt[kMaxBase + 64];
  bool made = false;
  for (unsigned i = 0; i < 1000 && !made; ++i) {
    snprintf(attempt, sizeof attempt, "%s/install-%lu-%u", updates,
             static_cast<unsigned long>(getpid()), i);
    if (mkdir(attempt, 0700) == 0)
      made = true;
    else if (errno != EEXIST)
      return QM_UPDATE_INSTALL_IO_ERROR;
  }
  if (!made) return QM_UPDATE_INSTALL_IO_ERROR;

  char artifact[kMaxBase + 96];
  const int n =
      snprintf(artifact, sizeof artifact, "%s/artifact.%s", attempt, suffix_for(platform));
  qm::unique_fd fd;
  if (n > 0 && static_cast<size_t>(n) < path_size)
    fd.reset(open(artifact, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    rmdir(attempt);
    return QM_UPDATE_INSTALL_IO_ERROR;
  }

  sink s{};
  s.fd = fd.get();
  s.size = release->size;
  s.progress = progress;
  s.progress_ctx = progress_ctx;
  const int fetched = fetch(release->url, write_artifact, &s, fetch_ctx);
  int status;
  if (close(fd.release()) != 0)
    status = QM_UPDATE_INSTALL_IO_ERROR;
  else if (s.oversized)
    status = QM_UPDATE_INSTALL_INVALID;
  else if (s.failed)
    status = QM_UPDATE_INSTALL_IO_ERROR;
  else
    status = fetched == 0 ? 0 : QM_UPDATE_INSTALL_UNREACHABLE;

  if (status == 0) status = qm_update_verify_file(release, current_version, platform, artifact);
  if (status != 0) {
    unlink(artifact);
    rmdir(attempt);
    return status;
  }
  memcpy(path_out, artifact, static_cast<size_t>(n) + 1);
  return 0;
}

int qm_update_download(const qm_update_release* release, const char* current_version,
                       const char* platform, const char* base, qm_update_progress_fn progress,
                       void* progress_ctx, char* path_out, size_t path_size) {
  return qm_update_download_using(release, current_version, platform, base, progress, progress_ctx,
                                  path_out, path_size, fetch_artifact, nullptr);
}
