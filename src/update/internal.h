// Pieces shared inside the update module (and by its fuzz targets and tests).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "update/update.h"

// Addresses and key the update trusts. Built from the build settings; a test executable may
// replace them through qm_update_test_override (defined only in test code).
struct qm_update_settings {
  const char* feed_url;         // default release feed
  const char* vendor_address;   // "https://host/": feed entries must point below it
  const char* release_address;  // "https://host/releases/": signed artifacts live below it
  const char* ca_file;          // CA bundle for libcurl; null: the system's
  unsigned char public_key[32];
};

extern "C" {
// Weak: resolves to null unless a test executable links the test hook.
const qm_update_settings* qm_update_test_override(void) __attribute__((weak));
}

namespace qm::update {

const qm_update_settings& settings();

// A version of three dot-separated parts of 1 to 9 digits each.
bool parse_version(const char* text, uint32_t out[3]);

// Decodes exactly 86 characters of URL-safe Base64 without padding into 64 bytes; the four
// spare bits at the end must be zero.
bool decode_signature(const char* text, size_t length, unsigned char out[64]);
// One-shot Ed25519 verification of message with the raw 32-byte key.
bool ed25519_verify(const unsigned char key[32], const void* message, size_t length,
                    const unsigned char signature[64]);
// Lower-case hexadecimal of the SHA-256 of a file opened without following links, refusing
// more than `limit` bytes; false on any error.
bool sha256_file(int fd, uint64_t limit, unsigned char digest[32], uint64_t* length);
void hex(const unsigned char* bytes, size_t n, char* out);  // out holds 2n + 1

// The signed manifest of an installation: one "sha256 mode path" line per file.
struct manifest_entry {
  unsigned char sha256[32];
  uint32_t mode;  // permission bits, never set-id
  std::string path;
};
// Reads a manifest; false for any line that breaks the format, a repeated path, a path with
// an empty, "." or ".." component, or set-id bits.
bool parse_manifest(const char* data, size_t length, std::vector<manifest_entry>* out);
// The whole check of an installation tree at root: MANIFEST and MANIFEST.sig under
// share/quaymarten/, the signature by the built-in key, and every file on disk listed with its
// digest and mode; no links, set-id bits or other kinds of file.
bool verify_tree(const char* root);

// Where the built-in artifact fetch and the feed check find their CA bundle; null: default.
const char* ca_file();

}  // namespace qm::update
