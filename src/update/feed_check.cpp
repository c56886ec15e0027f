// The release feed transfer: one HTTPS GET into a fixed 64 KiB buffer.
#include <cstring>
#include <memory>
#include <new>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

constexpr size_t kMaxBody = 65536;

struct body {
  char data[kMaxBody];
  size_t length = 0;
  bool overflow = false;
};

// Appends while the body fits; a chunk that does not fit stops the transfer.
size_t take(char* data, size_t size, size_t count, void* ctx) {
  auto* b = static_cast<body*>(ctx);
  const size_t n = size * count;
  if (n > kMaxBody - b->length) {
    b->overflow = true;
    return 0;
  }
  memcpy(b->data + b->length, data, n);
  b->length += n;
  return n;
}

}  // namespace

qm_update_status qm_update_check(const char* feed_url, const char* current_version,
                                 qm_update_release* release_out) {
  if (release_out) memset(release_out, 0, sizeof *release_out);
  if (!feed_url || strncmp(feed_url, "https://", 8) != 0) return QM_UPDATE_INVALID;
  std::unique_ptr<body> b(new (std::nothrow) body);
  if (!b) return QM_UPDATE_UNREACHABLE;
  // libcurl's global state stays set up for the whole process: tearing it down here could pull
  // it from under a transfer running on another thread.
  if (!qm::curl_global_once()) return QM_UPDATE_UNREACHABLE;
  qm::curl_easy_ptr h(curl_easy_init());
  if (!h) return QM_UPDATE_UNREACHABLE;
  CURL* e = h.get();
  const char* ca = qm::update::ca_file();
  bool ok =
      curl_easy_setopt(e, CURLOPT_URL, feed_url) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_USERAGENT, "Quaymarten/" QM_UPDATE_RUNNING_VERSION) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, take) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, b.get()) == CURLE_OK &&
      (!ca || curl_easy_setopt(e, CURLOPT_CAINFO, ca) == CURLE_OK);
  if (!ok) return QM_UPDATE_UNREACHABLE;
  const CURLcode rc = curl_easy_perform(e);
  if (b->overflow) return QM_UPDATE_INVALID;
  long http = 0;
  if (rc != CURLE_OK || curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &http) != CURLE_OK ||
      http != 200)
    return QM_UPDATE_UNREACHABLE;
  return qm_update_parse(b->data, b->length, current_version, release_out);
}
