// Framing over the browser's pipes and the request loop.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "nativehost/json.h"
#include "nativehost/nativehost.h"

namespace {

enum class fill { complete, empty, partial, failed };

// Reads exactly `n` bytes unless the input ends or fails first.
fill read_exact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fill::failed;
    if (r == 0) return got == 0 ? fill::empty : fill::partial;
    got += static_cast<size_t>(r);
  }
  return fill::complete;
}

}  // namespace

bool qm_nm::write_all(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// Requests are read into and replies built in per-process buffers: one thread, one request.
uint8_t g_request[QM_NM_MAX_REQUEST];
char g_reply[QM_NM_MAX_REPLY];

}  // namespace

int qm_nm_read_frame(int fd, uint8_t* buffer, size_t capacity, size_t* length_out) {
  uint8_t prefix[4];
  if (length_out) *length_out = 0;
  switch (read_exact(fd, prefix, sizeof prefix)) {
    case fill::empty: return QM_NM_READ_END;
    case fill::partial: return QM_NM_READ_TRUNCATED;
    case fill::failed: return QM_NM_READ_FAILED;
    case fill::complete: break;
  }
  uint32_t length;
  memcpy(&length, prefix, sizeof length);  // native byte order, as the browser writes it
  if (length > capacity || length > QM_NM_MAX_REQUEST || (length > 0 && !buffer))
    return QM_NM_READ_TOO_LARGE;
  if (length > 0) {
    fill f = read_exact(fd, buffer, length);
    if (f == fill::failed) return QM_NM_READ_FAILED;
    if (f != fill::complete) return QM_NM_READ_TRUNCATED;
  }
  if (length_out) *length_out = length;
  return QM_NM_READ_OK;
}

bool qm_nm_write_frame(int fd, const void* data, size_t length) {
  if (!data || length == 0 || length > QM_NM_MAX_REPLY) return false;
  uint32_t n = static_cast<uint32_t>(length);
  uint8_t prefix[4];
  memcpy(prefix, &n, sizeof prefix);
  return qm_nm::write_all(fd, prefix, sizeof prefix) && qm_nm::write_all(fd, data, length);
}

int qm_nm_serve(int in_fd, int out_fd) {
  while (true) {
    size_t length = 0;
    int rc = qm_nm_read_frame(in_fd, g_request, sizeof g_request, &length);
    if (rc == QM_NM_READ_END) return 0;
    if (rc != QM_NM_READ_OK) {
      const char* word = rc == QM_NM_READ_TOO_LARGE ? "frame_too_large" : "frame_truncated";
      size_t n = qm_nm::error_reply("", word, g_reply, sizeof g_reply);
      // The browser may already be gone; the exit status tells the rest.
      (void)qm_nm_write_frame(out_fd, g_reply, n);
      fprintf(stderr, "quaymarten-native-host: framing error %d\n", rc);
      return 1;
    }
    size_t reply = qm_nm_handle(g_request, length, g_reply, sizeof g_reply);
    if (reply < 1 || reply > QM_NM_MAX_REPLY) return 1;
    if (!qm_nm_write_frame(out_fd, g_reply, reply)) return 1;
  }
}
