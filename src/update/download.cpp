// Artifact download into a private per-attempt folder, never beyond the signed size, and its
// verification against the signed size and digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/path_rules.h"
#include "platform/raii.h"
#include "update/internal.h"

namespace {

// The fixed tail download() adds is at most 54 bytes: "/updates", "/install-" with a pid of up to
// 20 digits, "-999" and "/artifact.deb". A base of 3500 thus gives 3554, below the 4096 at which
// the Linux apply step refuses an artifact path. The message in download() spells the number out,
// so change both together.
constexpr size_t kMaxBase = 3500;

// A platform other than "macos" or "linux" gets "msi". The name must not be null, as strcmp reads
// it.
const char* suffix_for(const char* platform) {
  if (!strcmp(platform, "macos")) return "dmg";
  if (!strcmp(platform, "linux")) return "deb";
  return "msi";
}

// A real directory owned by us that nobody else may write to; else why not.
bool private_dir(int fd, const std::string& path, std::string* why) {
  struct stat st;
  // Judges the open descriptor, not the path, so the folder checked is the one the caller goes on
  // to use.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = path + ": not a folder";
    return false;
  }
  // Stricter than the check of the parent folders: a folder of root is refused too, unless we run
  // as root.
  if (st.st_uid != geteuid()) {
    *why = path + ": a folder of " + qm_path_owner_name(st.st_uid);
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = path + ": other users may write to it";
    return false;
  }
  return true;
}

// Opens the folder `name` in `at` (made, mode 0700, when missing), never through a link.
qm::unique_fd folder_at(int at, const std::string& name, const std::string& path,
                        std::string* why) {
  // EEXIST is no failure here. Whatever already has the name is left to the openat below, which
  // refuses links and plain files, and to the caller's private_dir.
  if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = qm::update::write_cause(errno, path.substr(0, path.rfind('/')));
    return qm::unique_fd();
  }
  qm::unique_fd fd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) *why = path + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a folder" : strerror(errno));
  return fd;
}

// State shared between download() and write_artifact during one transfer. The fetch function sees
// just a short count when a write is refused, so the flags keep the real cause for download() to
// read afterwards.
struct sink {
  // Borrowed: download() owns the descriptor and closes it after the fetch.
  int fd;
  uint64_t size;
  uint64_t total = 0;
  uint64_t reported = 0;
  bool oversized = false;
  bool failed = false;
  int error = 0;  // of the failed write
  qm_update_progress_fn progress;
  void* progress_ctx;
};

// Takes data only while the total stays within the signed size.
size_t write_artifact(char* data, size_t size, size_t count, void* ctx) {
  auto* s = static_cast<sink*>(ctx);
  const size_t n = size * count;
  // A count other than the one offered makes libcurl end the transfer, so returning 0 is how this
  // callback aborts.
  if (qm::update::stop_asked()) return 0;
  // total never exceeds size, so the subtraction cannot wrap, while total + n could. With size
  // 1000 and total 900, a chunk of 150 is more than the 100 left and none of it is written.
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
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      s->error = w < 0 ? errno : ENOSPC;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  s->total += n;
  // Reports after more than a hundredth of the size has come since the last report, and at the
  // end. For size 1000 the step is 10: a total of 10 stays silent, 11 is reported.
  if (s->progress && (s->total == s->size || s->total - s->reported > s->size / 100)) {
    s->reported = s->total;
    s->progress(s->total, s->size, s->progress_ctx);
  }
  return n;
}

// Ends the transfer once the install is asked to stop, also while no data comes.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes libcurl abort. It calls this function only because fetch_artifact
  // sets CURLOPT_NOPROGRESS to 0.
  return qm::update::stop_asked() ? 1 : 0;
}

int fetch_artifact(const char* url, qm_update_write_fn write_fn, void* write_ctx, void*) {
  if (!qm::curl_global_once()) return 2;
  qm::curl_easy_ptr h(curl_easy_init());
  if (!h) return 2;
  CURL* e = h.get();
  const char* ca = qm::update::ca_file();
  // The chain stops at the first option that is refused, and then nothing is transferred: a
  // libcurl lacking one of these limits must not run without it. There is no limit on the whole
  // duration, only on connecting (15 s) and on stalling (under 1 byte/s for 60 s).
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
  // CURLOPT_FAILONERROR catches only codes from 400 up. A redirect, which is not followed, or a
  // 204 gets past curl_easy_perform and is turned away here.
  return curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &http) == CURLE_OK && http == 200 ? 0 : 2;
}

// The signature is checked first, so the version compared is a signed one. An equal version is
// refused like an older one.
bool newer_and_signed(const qm_update_release* r, const char* current, const char* platform) {
  return qm_update_verify_signature(r, platform) && qm_version_compare(r->version, current) > 0;
}

}  // namespace

// Checks the signed release first, then the file's type, length and digest. Success is
// QM_UPDATE_INSTALLER_STARTED, which download() tests against 0, so the two must stay equal.
int qm_update_verify_file(const qm_update_release* release, const char* current_version,
                          const char* platform, const char* path) {
  if (!newer_and_signed(release, current_version, platform)) return QM_UPDATE_INSTALL_INVALID;
  if (!path) return QM_UPDATE_INSTALL_IO_ERROR;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses.
  qm::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return QM_UPDATE_INSTALL_IO_ERROR;
  unsigned char digest[32];
  uint64_t length = 0;
  char text[65];
  // Zeroed so that after a failed fstat the S_ISREG test before the unlink is false.
  struct stat st {};
  const bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                  qm::update::sha256_file(fd.get(), release->size, digest, &length) &&
                  length == release->size;
  if (ok) qm::update::hex(digest, sizeof digest, text);
  // text is filled only when ok is true, so !ok has to be tested first.
  if (!ok || strcmp(text, release->sha256) != 0) {
    // A regular file that does not match is deleted, so callers must not pass one they want to
    // keep. A refused signature or version returns earlier and leaves the file alone.
    if (S_ISREG(st.st_mode)) unlink(path);
    return QM_UPDATE_INSTALL_INVALID;
  }
  return QM_UPDATE_INSTALLER_STARTED;
}

namespace qm::update {

// Gives a fragment without a final full stop, because the apply step puts it inside a sentence of
// its own.
std::string write_cause(int err, const std::string& folder) {
  if (err == ENOSPC || err == EDQUOT) return "no space in " + folder;
  if (err == EACCES || err == EPERM || err == EROFS) return "not allowed to write " + folder;
  return folder + ": " + strerror(err);
}

// Checks the release before touching the disk, makes base/updates/install-PID-N, fetches into a
// new file there and verifies it. On success it returns 0 and leaves the attempt folder to the
// caller. On failure path_out stays empty and a file and folder made here are removed again. `why`
// may be null, and stays empty where the status alone tells the cause.
int download(const qm_update_release* release, const char* current_version, const char* platform,
             const char* base, qm_update_progress_fn progress, void* progress_ctx, char* path_out,
             size_t path_size, qm_update_fetch_fn fetch, void* fetch_ctx, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  why->clear();
  if (!path_out || path_size == 0) return QM_UPDATE_INSTALL_IO_ERROR;
  path_out[0] = '\0';
  if (!newer_and_signed(release, current_version, platform)) return QM_UPDATE_INSTALL_INVALID;
  if (!base || base[0] != '/' || strlen(base) > kMaxBase) {
    *why = std::string(base ? base : "") + ": not an absolute path of at most 3500 characters";
    return QM_UPDATE_INSTALL_IO_ERROR;
  }
  if (!fetch) fetch = fetch_artifact;

  // Every folder from "/" down must be root's or ours and closed to others: what the attempt
  // holds is installed and run, possibly by root.
  // What is missing of it is made below the deepest folder judged, each folder ours: none that
  // another user made under one of those names after the judgement is entered.
  const qm::unique_fd held = qm_path_make_trusted_dir(base, 0700, why);
  if (!held) return QM_UPDATE_INSTALL_IO_ERROR;
  // The base itself is no link, and still the folder that was judged and made.
  qm::unique_fd base_fd(open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string updates = std::string(base) + "/updates";
  struct stat a, b;
  // Device and inode together identify a folder. Both descriptors are still open, so neither inode
  // number can be reused during the comparison.
  if (!base_fd || fstat(base_fd.get(), &a) != 0 || fstat(held.get(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    *why = std::string(base) + ": " + strerror(base_fd ? ESTALE : errno);
    return QM_UPDATE_INSTALL_IO_ERROR;
  }
  if (!private_dir(base_fd.get(), base, why)) return QM_UPDATE_INSTALL_IO_ERROR;
  qm::unique_fd updates_fd = folder_at(base_fd.get(), "updates", updates, why);
  if (!updates_fd || !private_dir(updates_fd.get(), updates, why))
    return QM_UPDATE_INSTALL_IO_ERROR;

  char name[64];
  bool made_attempt = false;
  // A folder left by an earlier process with the same pid is skipped, never reused: if
  // install-4242-0 exists, install-4242-1 is tried. A successful mkdirat proves the name is new.
  for (unsigned i = 0; i < 1000 && !made_attempt; ++i) {
    snprintf(name, sizeof name, "install-%lu-%u", static_cast<unsigned long>(getpid()), i);
    if (mkdirat(updates_fd.get(), name, 0700) == 0) {
      made_attempt = true;
    } else if (errno != EEXIST) {
      *why = write_cause(errno, updates);
      return QM_UPDATE_INSTALL_IO_ERROR;
    }
  }
  if (!made_attempt) return QM_UPDATE_INSTALL_IO_ERROR;
  const std::string attempt = updates + "/" + name;
  qm::unique_fd attempt_fd(
      openat(updates_fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

  const std::string file = std::string("artifact.") + suffix_for(platform);
  const std::string artifact = attempt + "/" + file;
  qm::unique_fd fd;
  // Tests the caller's buffer before anything is fetched. The strict comparison leaves room for
  // the final NUL that the memcpy at the end copies.
  if (attempt_fd && artifact.size() < path_size)
    fd.reset(openat(attempt_fd.get(), file.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (artifact.size() < path_size) *why = write_cause(errno, attempt);
    unlinkat(updates_fd.get(), name, AT_REMOVEDIR);
    return QM_UPDATE_INSTALL_IO_ERROR;
  }

  sink s{};
  s.fd = fd.get();
  s.size = release->size;
  s.progress = progress;
  s.progress_ctx = progress_ctx;
  const int fetched = fetch(release->url, write_artifact, &s, fetch_ctx);
  int status;
  // Closed before verification because close can still report a failed write. release() gives up
  // ownership, so the descriptor is not closed twice.
  const int closed = close(fd.release());
  // Local causes come before the fetch result, since a refused write makes the fetch fail too: an
  // oversized artifact would otherwise count as unreachable. A requested stop sets neither flag
  // and does end as unreachable.
  if (closed != 0) {
    status = QM_UPDATE_INSTALL_IO_ERROR;
    *why = write_cause(errno, attempt);
  } else if (s.oversized) {
    status = QM_UPDATE_INSTALL_INVALID;
  } else if (s.failed) {
    status = QM_UPDATE_INSTALL_IO_ERROR;
    *why = write_cause(s.error, attempt);
  } else {
    status = fetched == 0 ? 0 : QM_UPDATE_INSTALL_UNREACHABLE;
  }

  // A transfer that ended early without an error is caught here, as its length differs from the
  // signed size.
  if (status == 0)
    status = qm_update_verify_file(release, current_version, platform, artifact.c_str());
  if (status != 0) {
    // Verification may have deleted the file already, so a failure here is ignored. The folder can
    // only be removed once it is empty.
    unlinkat(attempt_fd.get(), file.c_str(), 0);
    unlinkat(updates_fd.get(), name, AT_REMOVEDIR);
    return status;
  }
  memcpy(path_out, artifact.c_str(), artifact.size() + 1);
  return 0;
}

}  // namespace qm::update

int qm_update_download_using(const qm_update_release* release, const char* current_version,
                             const char* platform, const char* base, qm_update_progress_fn progress,
                             void* progress_ctx, char* path_out, size_t path_size,
                             qm_update_fetch_fn fetch, void* fetch_ctx) {
  if (path_out && path_size) path_out[0] = '\0';
  // download() would replace a null fetch with the real network transfer; a caller of this entry
  // point gets an error instead.
  if (!fetch) return QM_UPDATE_INSTALL_IO_ERROR;
  return qm::update::download(release, current_version, platform, base, progress, progress_ctx,
                              path_out, path_size, fetch, fetch_ctx, nullptr);
}

int qm_update_download(const qm_update_release* release, const char* current_version,
                       const char* platform, const char* base, qm_update_progress_fn progress,
                       void* progress_ctx, char* path_out, size_t path_size) {
  return qm_update_download_using(release, current_version, platform, base, progress, progress_ctx,
                                  path_out, path_size, fetch_artifact, nullptr);
}
