#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ui/upload/upload.h"

// upload.txt comes from disk and may hold anything. Whatever it holds: the load never reads or
// writes outside the record, every field stays terminated and holds only what the form would
// take when typed, and what is saved loads back to the same fields.
namespace {

// Durability is not what is fuzzed here: where there is a memory file system the files live
// there, so that the save's flushes cost nothing.
char g_dir[] = "/dev/shm/qm_fuzz_upload_XXXXXX";
char g_tmp_dir[] = "/tmp/qm_fuzz_upload_XXXXXX";
char* g_made = g_dir;

void remove_dir() {
  const std::string d = g_made;
  unlink((d + "/in.txt").c_str());
  unlink((d + "/upload.txt").c_str());
  rmdir(g_made);
}

std::string temp_dir() {
  if (!mkdtemp(g_dir)) {
    g_made = g_tmp_dir;
    if (!mkdtemp(g_tmp_dir)) abort();
  }
  atexit(remove_dir);
  return g_made;
}

bool terminated(const char* s, size_t cap) { return memchr(s, 0, cap) != nullptr; }

bool printable(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x21 || static_cast<unsigned char>(*s) > 0x7E) return false;
  return true;
}

void check(const qm_gui_upload& v) {
  if (!terminated(v.endpoint, sizeof v.endpoint) || !terminated(v.region, sizeof v.region) ||
      !terminated(v.bucket, sizeof v.bucket) || !terminated(v.profile, sizeof v.profile) ||
      !terminated(v.link_name, sizeof v.link_name))
    abort();
  if (!printable(v.endpoint) || !printable(v.region) || !printable(v.bucket)) abort();
  const size_t p = strlen(v.profile);
  if (p == 0 || v.profile[0] == '-' || v.profile[0] == '.' ||
      strspn(v.profile, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") != p)
    abort();
  for (const char* s = v.link_name; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20) abort();
  if (v.source[0] || v.key[0] || v.access[0] || v.secret[0]) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = temp_dir();
  static const std::string in = dir + "/in.txt", out = dir + "/upload.txt";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  static qm_gui_upload* v = new qm_gui_upload;
  static qm_gui_upload* w = new qm_gui_upload;
  qm_gui_upload_init(v);
  if (!qm_gui_upload_load(v, in.c_str())) {
    if (size <= 65536) abort();  // a small regular file always loads
    return 0;
  }
  check(*v);
  if (!qm_gui_upload_save(v, out.c_str())) abort();
  qm_gui_upload_init(w);
  if (!qm_gui_upload_load(w, out.c_str())) abort();
  check(*w);
  if (strcmp(v->endpoint, w->endpoint) || strcmp(v->region, w->region) ||
      strcmp(v->bucket, w->bucket) || strcmp(v->profile, w->profile) ||
      strcmp(v->link_name, w->link_name))
    abort();
  return 0;
}
