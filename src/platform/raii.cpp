#include "platform/raii.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace qm {
namespace {

// libcurl keeps its own copies of what it sends (the request head with the session token and
// the Authorization header among them) and frees them unwiped. Its memory goes through these
// functions, which clear every block before it is freed or moved. They sit on the process's
// own malloc, so a block that libcurl allocated before they were installed (or that a caller
// frees with free()) is still handled correctly; malloc_usable_size answers for that same
// allocator, the sanitizers' included.
void wipe_block(void* p) {
  if (p) explicit_bzero(p, malloc_usable_size(p));
}

void* curl_mem_malloc(size_t n) { return malloc(n); }

void curl_mem_free(void* p) {
  wipe_block(p);
  free(p);
}

void* curl_mem_realloc(void* p, size_t n) {
  if (!p) return malloc(n);
  if (n == 0) n = 1;  // libcurl never shrinks to nothing; a live block is the simple answer
  const size_t have = malloc_usable_size(p);
  if (n <= have) return p;  // fits: nothing is left behind
  // Growing by hand, since realloc would free the old block unwiped when it moves it.
  void* q = malloc(n);
  if (!q) return nullptr;  // the old block stays valid, as realloc leaves it
  memcpy(q, p, have);
  curl_mem_free(p);
  return q;
}

char* curl_mem_strdup(const char* s) {
  const size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

void* curl_mem_calloc(size_t count, size_t size) { return calloc(count, size); }

}  // namespace

bool curl_global_once() noexcept {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  std::call_once(once, [] {
    rc = curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_mem_malloc, curl_mem_free,
                              curl_mem_realloc, curl_mem_strdup, curl_mem_calloc);
  });
  return rc == CURLE_OK;
}

}  // namespace qm
