// The signed statement of a release: every field rule, then one Ed25519 verification with the
// built-in key.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

// 64 bytes are 512 bits; at 6 bits a character that takes 86 characters without padding.
constexpr size_t kSignatureChars = 86;
constexpr size_t kStatementMax = 512;

// The URL-safe base64 alphabet: '+', '/' and the padding '=' give -1, so a signature written with
// them is refused.
int b64url(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Has to hold before strcmp or strlen touches a fixed-size field, or they could read past its end.
bool terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// Anything but macos and linux gets ".msi", so the platform must be checked beforehand. Each
// suffix is four characters long, which release_url_ok counts on.
const char* suffix_for(const char* platform) {
  if (!strcmp(platform, "macos")) return ".dmg";
  if (!strcmp(platform, "linux")) return ".deb";
  return ".msi";
}

bool release_url_ok(const char* url, const char* platform) {
  const char* base = qm::update::settings().release_address;
  const size_t n = strlen(base);
  const size_t len = strlen(url);
  // The address must go on after the base, and ".." is refused anywhere so that the path cannot
  // climb out of it.
  if (strncmp(url, base, n) != 0 || len <= n || strstr(url, "..")) return false;
  for (const char* p = url + n; *p; ++p) {
    const char ch = *p;
    // With no '%', '?', '#' or '@' allowed, the rest is a plain path without escapes or a query.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == '/';
    if (!ok) return false;
  }
  const char* suffix = suffix_for(platform);
  return len >= 5 && strcmp(url + len - 4, suffix) == 0;
}

}  // namespace

namespace qm::update {

bool decode_signature(const char* text, size_t length, unsigned char out[64]) {
  if (!text || length != kSignatureChars) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const int v = b64url(text[i]);
    if (v < 0) return false;
    // For "AQ" the values are 0 and 16: after 12 bits acc is 16, the byte written is 16 >> 4 = 1,
    // and the four bits left over are 0.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<unsigned char>(acc >> bits);
      // Drops the bits already written, so acc stays small and the final test sees just the spare
      // bits.
      acc &= (1u << bits) - 1;
    }
  }
  // 86 characters carry 516 bits: 64 bytes and four spare bits that must be zero.
  return n == 64 && bits == 4 && acc == 0;
}

bool ed25519_verify(const unsigned char key[32], const void* message, size_t length,
                    const unsigned char signature[64]) {
  evp_pkey_ptr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  if (!pkey) return false;
  evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; the whole message goes in with one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a match; a bad signature gives 0 and other errors may be negative, so a plain
  // truth test would be wrong.
  return EVP_DigestVerify(ctx.get(), signature, 64, static_cast<const unsigned char*>(message),
                          length) == 1;
}

// The caller provides 2 * n + 1 characters, the last for the terminator.
void hex(const unsigned char* bytes, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = '\0';
}

// Reads from the descriptor's current position to the end, so a caller that has already read from
// it must rewind first. On failure length is left untouched.
bool sha256_file(int fd, uint64_t limit, unsigned char digest[32], uint64_t* length) {
  evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  // One buffer per thread keeps 64 KiB off the stack without sharing it between threads.
  static thread_local unsigned char buf[65536];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // A file of exactly limit bytes passes; one byte more stops the reading early.
    if (total > limit) return false;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return false;
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) return false;
  if (length) *length = total;
  return true;
}

}  // namespace qm::update

bool qm_update_verify_signature(const qm_update_release* r, const char* platform) {
  if (!r || !platform) return false;
  if (!terminated(r->platform, sizeof r->platform) || !terminated(r->version, sizeof r->version) ||
      !terminated(r->url, sizeof r->url) || !terminated(r->sha256, sizeof r->sha256) ||
      !terminated(r->signature, sizeof r->signature))
    return false;
  if (strcmp(platform, "macos") && strcmp(platform, "linux") && strcmp(platform, "windows"))
    return false;
  // A release signed for another platform is refused, even if its signature is good.
  if (strcmp(r->platform, platform) != 0) return false;
  uint32_t v[3];
  if (r->size == 0 || !qm::update::parse_version(r->version, v)) return false;
  if (strlen(r->sha256) != 64) return false;
  // Lower case only, the form hex() writes, so the two can be compared as text.
  for (const char* p = r->sha256; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  if (!release_url_ok(r->url, platform)) return false;
  unsigned char sig[64];
  if (!qm::update::decode_signature(r->signature, strlen(r->signature), sig)) return false;
  char statement[kStatementMax];
  // These bytes must equal the signed ones exactly: fields in this order, one newline between
  // them, none at the end.
  const int n = snprintf(statement, sizeof statement, "QMUPD1\n%s\n%s\n%s\n%llu\n%s", platform,
                         r->version, r->sha256, static_cast<unsigned long long>(r->size), r->url);
  // A statement that did not fit was cut short, and is refused instead of being verified in part.
  if (n < 0 || static_cast<size_t>(n) >= sizeof statement) return false;
  return qm::update::ed25519_verify(qm::update::settings().public_key, statement,
                                    static_cast<size_t>(n), sig);
}

bool qm_update_verify_detached(const void* data, size_t length, const char* text, size_t n) {
  if (!data || !text) return false;
  // Only white space around the signature is dropped, such as a file's last newline; inside it, it
  // fails the decoding.
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (n > 0 && space(text[n - 1])) --n;
  while (n > 0 && space(*text)) ++text, --n;
  unsigned char sig[64];
  if (!qm::update::decode_signature(text, n, sig)) return false;
  // The data is verified as it stands, without the "QMUPD1" head that a release statement carries.
  return qm::update::ed25519_verify(qm::update::settings().public_key, data, length, sig);
}
