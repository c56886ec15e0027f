#include "platform/raii.h"

#include <mutex>

namespace qm {

bool curl_global_once() noexcept {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

}  // namespace qm
