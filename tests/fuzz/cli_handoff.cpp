// The hand-off parser: payloads into the registry (with hooks that accept every start) and
// sources into the job-list restore. Every reply must have one of the protocol's forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "handoff/handoff.h"

namespace {

bool accept_start(void*, uint32_t id, const char* text) {
  if (id == 0 || !text || strlen(text) > QM_HANDOFF_MAX_TEXT) __builtin_trap();
  return true;
}

bool number_then(const char* p, const char* tail) {
  char* end = nullptr;
  if (*p < '1' || *p > '9') return false;
  unsigned long v = strtoul(p, &end, 10);
  return v >= 1 && v <= 0xFFFFFFFFul && strcmp(end, tail) == 0;
}

void check_reply(const char* reply, size_t n) {
  if (n == 0 || n > 95 || strlen(reply) != n) __builtin_trap();
  static const char* const words[] = {"bad_request", "unsupported", "invalid_url",
                                      "unsupported_magnet", "invalid_magnet", "busy",
                                      "start_failed"};
  if (strncmp(reply, "err ", 4) == 0) {
    for (const char* w : words)
      if (strcmp(reply + 4, w) == 0) return;
    __builtin_trap();
  }
  if (strncmp(reply, "ok ", 3) != 0) __builtin_trap();
  if (!number_then(reply + 3, " started") && !number_then(reply + 3, " duplicate")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qm_handoff_registry reg;
  qm_handoff_controller_init(&reg, 2, accept_start, nullptr);
  reg.start_http = accept_start;
  // Records separated by 0xFF; a record's first byte picks what it drives.
  size_t pos = 0;
  while (pos < size) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + pos, 0xFF, size - pos));
    size_t n = end ? static_cast<size_t>(end - (data + pos)) : size - pos;
    const uint8_t* rec = data + pos;
    pos += n + 1;
    if (n == 0) continue;
    uint8_t op = rec[0] % 4;
    std::string body(reinterpret_cast<const char*>(rec + 1), n - 1);
    if (op == 0 || op == 1) {
      std::string payload = (op == 0 ? "download.add\n" : "torrent.add\n") + body;
      if (rec[0] & 0x80) payload = body;  // raw payload, verb included or not
      char reply[QM_HANDOFF_REPLY_BYTES];
      size_t len = qm_handoff_handle(&reg, reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size(), reply, sizeof reply);
      check_reply(reply, len);
    } else if (op == 2) {
      uint32_t id = (rec[0] >> 2) * 0x3F00001u;
      qm_handoff_job_restore(&reg, id, rec[0] & 0x40, body.c_str());
    } else {
      uint32_t id = rec[0] >> 2;
      if (rec[0] & 0x40) qm_handoff_job_done(&reg, id, rec[0] & 0x80);
      else if (!qm_handoff_job_resume(&reg, id)) qm_handoff_job_pause(&reg, id);
    }
    if (reg.count > QM_HANDOFF_MAX_ENTRIES || reg.next_id == 0) __builtin_trap();
    // No two entries in use share a number or a key.
    for (uint64_t i = 0; i < reg.count; ++i)
      for (uint64_t j = i + 1; j < reg.count; ++j)
        if (reg.entries[i].id && reg.entries[j].id &&
            (reg.entries[i].id == reg.entries[j].id ||
             memcmp(reg.entries[i].key, reg.entries[j].key, 20) == 0))
          __builtin_trap();
  }
  return 0;
}
