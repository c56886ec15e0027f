// Small owners for operating-system and library handles. Every module uses these instead of
// writing its own: one place decides how a descriptor, a libcurl handle or an OpenSSL object
// is released.
#pragma once

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>

namespace qm {

// Owns one file descriptor; -1 is empty.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

namespace detail {
struct curl_easy_free { void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); } };
struct curl_multi_free { void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); } };
struct curl_slist_free { void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); } };
struct curl_url_free { void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); } };
struct curl_str_free { void operator()(char* s) const noexcept { curl_free(s); } };
struct evp_md_ctx_free { void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); } };
struct evp_pkey_free { void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); } };
struct bn_clear_free { void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); } };
struct bn_ctx_free { void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); } };
}  // namespace detail

using curl_easy_ptr = std::unique_ptr<CURL, detail::curl_easy_free>;
using curl_multi_ptr = std::unique_ptr<CURLM, detail::curl_multi_free>;
using curl_slist_ptr = std::unique_ptr<curl_slist, detail::curl_slist_free>;
using curl_url_ptr = std::unique_ptr<CURLU, detail::curl_url_free>;
using curl_string_ptr = std::unique_ptr<char, detail::curl_str_free>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, detail::evp_md_ctx_free>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, detail::evp_pkey_free>;
// Big numbers may hold key material: always freed with BN_clear_free.
using bn_ptr = std::unique_ptr<BIGNUM, detail::bn_clear_free>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, detail::bn_ctx_free>;

// A thread that is joined when its owner goes out of scope.
using joining_thread = std::jthread;

// libcurl's global state is set up once per process and never torn down while the process
// runs, since another thread may still be inside libcurl. libcurl's memory is wiped before it
// is freed (it copies request heads that carry secrets), so this must come before any other
// libcurl call that could set the global state up with the default functions (curl_easy_init
// does so implicitly). Returns true when libcurl is ready.
bool curl_global_once() noexcept;

}  // namespace qm
