// Entry-point rules of the download engine: record checks and stamping per version, the
// argument and URL rules, the automatic entry and sessions, phases and progress reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/support.h"
#include "download/download.h"
#include "download/range_request.h"
#include "download/resume.h"
#include "download/run.h"
#include "platform/raii.h"

namespace {

// The 29 bytes not listed are zero. The value only has to be present, because mode 0 refuses
// options without a digest.
const uint8_t digest[32] = {1, 2, 3};

// Options that pass every rule; the destination lies in a fresh folder. The URL names a
// loopback port nothing listens on, so a run that gets past the rules never leaves the host.
struct Valid {
  // Must stay declared before dest, since members are initialised in declaration order and dest is
  // built from it.
  qmtest::TempDir dir;
  std::string dest = dir / "file.bin";
  qm_download_options o{};
  Valid() {
    o.url = "https://127.0.0.1:9/file.bin";
    // Points into this object's own string, so a copied Valid would still name the original's
    // buffer.
    o.destination = dest.c_str();
    o.expected_sha256 = digest;
    o.integrity = QM_INTEGRITY_REFERENCE;
    o.paths[0] = {"*", 1, 1 << 20};
    o.path_count = 1;
    o.max_object_bytes = 1 << 20;
    o.body_budget_bytes = 1 << 21;
    o.timeout_s = 5;
  }
};

// Wraps version 1 options in a version 2 record. The pointers inside are copied as they are, so
// the Valid they came from must outlive the result. One active range matches the single path of
// Valid.
qm_download_options_v2 v2_of(const qm_download_options& base) {
  qm_download_options_v2 o{};
  o.struct_size = sizeof o;
  o.version = 2;
  o.base = base;
  o.max_active_ranges = 1;
  return o;
}

// One row of a rule table: edit changes options that start out valid, so a refusal can be put down
// to that change alone.
struct Case {
  const char* name;
  std::function<void(qm_download_options&)> edit;
  // Any other value must be matched exactly, as in the row that expects QM_DL_CANCELLED.
  uint32_t want;  // 1 refused; 0 passes the rules (any status but 1)
};

// A run that passes the rules still fails later because nobody answers at the URL, so 0 asks only
// that the status is not the argument error.
void expect_rule(const Case& c, uint32_t got) {
  if (c.want == 0)
    EXPECT_NE(got, QM_DL_ARGUMENT) << c.name;
  else
    EXPECT_EQ(got, c.want) << c.name;
}

TEST(DownloadRules, StatusNames) {
  const char* want[] = {"ok",          "argument",  "network",   "protocol",
                        "budget",      "cancelled", "integrity", "io",
                        "exists",      "restart_required", "resume_busy", "commit_uncertain"};
  // The index is the status number itself, so this pins the numbers along with the names; a new
  // status put in the middle would fail here.
  for (uint32_t i = 0; i < 12; i++) EXPECT_STREQ(qm_download_status_name(i), want[i]);
  // 12 is the first number past the table and 0xffffffff the largest possible, so both ends of the
  // unknown range are tried.
  EXPECT_STREQ(qm_download_status_name(12), "unknown");
  EXPECT_STREQ(qm_download_status_name(0xffffffffu), "unknown");
}

TEST(DownloadRules, ArgumentTableVersion1) {
  // Static, so that the cancel lambda can count without a capture; a lambda with captures would
  // not convert to the plain function pointer in the options.
  static int cancel_calls;
  // Limits are tried in pairs, the last accepted value next to the first refused one. The size
  // rows fit cells of 1 MiB: one cell carries 1048576 bytes and not 1048577, and 65536 cells carry
  // 65536 x 1048576 = 68719476736 bytes, the 64 GiB that still pass.
  const std::vector<Case> cases = {
      {"baseline", [](auto&) {}, 0},
      {"no url", [](auto& o) { o.url = nullptr; }, 1},
      {"no destination", [](auto& o) { o.destination = nullptr; }, 1},
      {"mode 0 without digest", [](auto& o) { o.expected_sha256 = nullptr; }, 1},
      {"mode 1 with digest", [](auto& o) { o.integrity = 1; }, 1},
      {"mode 1 with resume dir",
       [](auto& o) {
         // Mode 1 refuses a digest by itself, so the digest is dropped here to leave the resume
         // directory as the only reason for the refusal.
         o.integrity = 1, o.expected_sha256 = nullptr, o.resume_dir = "r", o.resume_generation = 1;
       },
       1},
      {"mode 1 passes", [](auto& o) { o.integrity = 1, o.expected_sha256 = nullptr; }, 0},
      {"mode 2 without run record", [](auto& o) { o.integrity = 2, o.expected_sha256 = nullptr; }, 1},
      {"mode 3", [](auto& o) { o.integrity = 3; }, 1},
      {"0 paths", [](auto& o) { o.path_count = 0; }, 1},
      {"5 paths", [](auto& o) { o.path_count = 5; }, 1},
      {"object limit 0", [](auto& o) { o.max_object_bytes = 0; }, 1},
      {"range count 65537", [](auto& o) { o.max_range_count = 65537; }, 1},
      {"1 cell, 1 MiB + 1", [](auto& o) { o.max_range_count = 1, o.max_object_bytes = 1048577; }, 1},
      {"1 cell, 1 MiB", [](auto& o) { o.max_range_count = 1, o.max_object_bytes = 1048576; }, 0},
      {"64 GiB", [](auto& o) { o.max_object_bytes = 68719476736ull; }, 0},
      {"64 GiB + 1", [](auto& o) { o.max_object_bytes = 68719476737ull; }, 1},
      {"budget 0", [](auto& o) { o.body_budget_bytes = 0; }, 1},
      {"empty resume dir", [](auto& o) { o.resume_dir = "", o.resume_generation = 1; }, 1},
      {"resume dir, generation 0", [](auto& o) { o.resume_dir = "r"; }, 1},
      {"generation without dir", [](auto& o) { o.resume_generation = 1; }, 1},
      {"empty CA file", [](auto& o) { o.ca_file = ""; }, 1},
      {"family 5", [](auto& o) { o.ip_family = 5; }, 1},
      {"family 6", [](auto& o) { o.ip_family = 6; }, 0},
      {"timeout 0", [](auto& o) { o.timeout_s = 0; }, 1},
      {"timeout 3601", [](auto& o) { o.timeout_s = 3601; }, 1},
      {"timeout 3600", [](auto& o) { o.timeout_s = 3600; }, 0},
      {"redirects in mode 0", [](auto& o) { o.max_redirects = 1; }, 1},
      {"11 redirects, mode 1",
       [](auto& o) { o.integrity = 1, o.expected_sha256 = nullptr, o.max_redirects = 11; }, 1},
      {"10 redirects, mode 1",
       [](auto& o) { o.integrity = 1, o.expected_sha256 = nullptr, o.max_redirects = 10; }, 0},
      {"http loopback, not allowed", [](auto& o) { o.url = "http://127.0.0.1:9/f"; }, 1},
      {"http loopback, allowed",
       [](auto& o) { o.url = "http://127.0.0.1:9/f", o.allow_loopback_http = 1; }, 0},
      {"http [::1], allowed", [](auto& o) { o.url = "http://[::1]:9/f", o.allow_loopback_http = 1; },
       0},
      {"http named host, allowed",
       [](auto& o) { o.url = "http://localhost:9/f", o.allow_loopback_http = 1; }, 1},
      {"http other address, allowed",
       [](auto& o) { o.url = "http://127.0.0.2:9/f", o.allow_loopback_http = 1; }, 1},
      {"user name", [](auto& o) { o.url = "https://u@127.0.0.1:9/f"; }, 1},
      {"password", [](auto& o) { o.url = "https://u:p@127.0.0.1:9/f"; }, 1},
      {"fragment", [](auto& o) { o.url = "https://127.0.0.1:9/f#x"; }, 1},
      {"ftp", [](auto& o) { o.url = "ftp://127.0.0.1:9/f"; }, 1},
      {"no scheme", [](auto& o) { o.url = "127.0.0.1:9/f"; }, 1},
      {"garbage", [](auto& o) { o.url = "https://[::1/f"; }, 1},
      {"empty interface", [](auto& o) { o.paths[0].interface = ""; }, 1},
      {"null interface", [](auto& o) { o.paths[0].interface = nullptr; }, 1},
      {"generation 0", [](auto& o) { o.paths[0].generation = 0; }, 1},
      {"path budget 0", [](auto& o) { o.paths[0].body_budget_bytes = 0; }, 1},
      {"second path broken", [](auto& o) { o.path_count = 2, o.paths[1] = {"*", 0, 1}; }, 1},
      {"cancel at once",
       [](auto& o) {
         // The comma counts the call and then returns 1, which asks for the cancel.
         o.cancel = [](void*) { return ++cancel_calls, 1; };
       },
       QM_DL_CANCELLED},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no edit leaks into the next and each run has its own empty
    // folder.
    Valid v;
    c.edit(v.o);
    qm_download_result r;
    // Filled with a pattern so that a refusal that zeroes the record can be told from one that
    // leaves it alone.
    memset(&r, 0xab, sizeof r);
    uint32_t got = qm_download(&v.o, &r);
    expect_rule(c, got);
    // Only a refusal promises an all-zero record; a run that got further may have written real
    // values into it.
    if (got == QM_DL_ARGUMENT) {
      qm_download_result zero{};
      EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0) << c.name << ": result not zeroed";
    }
  }
  Valid v;
  // The options are valid here, so the missing result record alone causes the refusal.
  EXPECT_EQ(qm_download(&v.o, nullptr), QM_DL_ARGUMENT);
}

// The steps build on one another: the file written first stays in place, and later steps change
// only the destination or the callback.
TEST(DownloadRules, DestinationChecks) {
  Valid v;
  qm_download_result r{};
  qmtest::write_file(v.dest, "keep");
  static int cancels;
  // A static keeps its value when the test is repeated in the same process, so it is set back by
  // hand.
  cancels = 0;
  v.o.cancel = [](void*) { return ++cancels, 1; };
  // The cancel callback is asked before the destination is looked at.
  EXPECT_EQ(qm_download(&v.o, &r), QM_DL_CANCELLED);
  // One yes is enough; the engine does not ask a second time.
  EXPECT_EQ(cancels, 1);
  // Without this the run would again be cancelled before it reached the existing file.
  v.o.cancel = nullptr;
  EXPECT_EQ(qm_download(&v.o, &r), QM_DL_EXISTS);
  // The generation given in the path, 1 from Valid, is in the result even though nothing was
  // transferred.
  EXPECT_EQ(r.path_generation[0], 1u);
  // The refusal must leave the old content as it was.
  EXPECT_EQ(qmtest::read_file(v.dest), "keep");

  // A dangling symbolic link is an existing name too.
  std::string link = v.dir / "link";
  // The target does not exist, so a check that followed the link would find nothing and take the
  // name as free.
  ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
  v.o.destination = link.c_str();
  EXPECT_EQ(qm_download(&v.o, &r), QM_DL_EXISTS);

  // A symbolic link in the directory part is never followed.
  std::string real = v.dir / "real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  std::string via = v.dir / "via";
  // The link leads to a real directory, so the failure comes from the link and not from a missing
  // folder. The path text itself is well formed, hence an I/O error and not an argument error.
  ASSERT_EQ(symlink(real.c_str(), via.c_str()), 0);
  std::string dest = via + "/file.bin";
  v.o.destination = dest.c_str();
  EXPECT_EQ(qm_download(&v.o, &r), QM_DL_IO);
  // With x present, x/../file.bin would resolve to the file written above and give QM_DL_EXISTS.
  // The argument error therefore shows that the text of the path is refused before the disk is
  // asked.
  ASSERT_EQ(mkdir((v.dir / "x").c_str(), 0700), 0);
  // Each string is a copy that lives for one pass, which keeps the c_str pointer valid during the
  // call. The message is cut to 80 characters because of the 4097-byte name.
  for (std::string bad : {v.dir / "x/../file.bin", v.dir / "x/..", v.dir / "x/", std::string(4097, 'a')}) {
    v.o.destination = bad.c_str();
    EXPECT_EQ(qm_download(&v.o, &r), QM_DL_ARGUMENT) << bad.substr(0, 80);
  }
}

// Each versioned result: wrong size or version untouched; otherwise stamped before the options
// are checked, with the stated non-zero stamp values.
template <class R>
R filled(uint64_t size, uint32_t version) {
  R r;
  // The header fields are set after the fill. All else keeps 0xab, so a field the stamping forgets
  // shows up in the byte comparison.
  memset(&r, 0xab, sizeof r);
  r.struct_size = size;
  r.version = version;
  return r;
}

TEST(DownloadRules, StampingTablePerVersion) {
  // Depends on the libcurl in use, so it is asked for and not written as a constant.
  const uint32_t h2 = uint32_t(qm_download_http2_supported());
  // Expected stamps, built field by field.
  qm_download_result_v2 s2{};
  // No path is marked by all ones because 0 is the index of the first path. In the same way
  // curl_code below starts at -1, since 0 is CURLE_OK.
  s2.struct_size = 888, s2.version = 2, s2.last_path = 0xffffffffu;
  qm_download_result_v3 s3{};
  s3.struct_size = 976, s3.version = 3, s3.base = s2, s3.failure.curl_code = -1;
  qm_download_transport_result s4{};
  // Versions 4 and 5 both wrap the version 3 record; version 5 does not contain version 4.
  s4.struct_size = 1192, s4.version = 4, s4.base = s3, s4.http2_supported = h2;
  qm_download_auto_result s5{};
  s5.struct_size = 1264, s5.version = 5, s5.base = s3, s5.runtime_http2_supported = h2;

  // Options with a wrong header: the result is stamped, then the options refused.
  qm_download_options_v2 o2{};
  qm_download_options_v3 o3{};
  qm_download_transport_options o4{};
  qm_download_auto_options o5{};
  {
    auto r = filled<qm_download_result_v2>(888, 3);  // right size, wrong version
    // Snapshot of the filled record: with a header the engine does not recognise, not one byte may
    // change.
    auto before = r;
    EXPECT_EQ(qm_download_v2(&o2, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    r = filled<qm_download_result_v2>(888, 2);
    EXPECT_EQ(qm_download_v2(&o2, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &s2, sizeof r), 0);
    EXPECT_EQ(r.last_path, 0xffffffffu);
    // Phase 0 means that the run never started.
    EXPECT_EQ(r.phase, 0u);
    EXPECT_EQ(qm_download_v2(&o2, nullptr), QM_DL_ARGUMENT);
  }
  {
    auto r = filled<qm_download_result_v3>(976, 2);
    auto before = r;
    EXPECT_EQ(qm_download_v3(&o3, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    r = filled<qm_download_result_v3>(976, 3);
    EXPECT_EQ(qm_download_v3(&o3, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &s3, sizeof r), 0);
  }
  {
    // Here the version is right and the size is 8 bytes short, while the other blocks break the
    // version. Together they cover both halves of the header check.
    auto r = filled<qm_download_transport_result>(1184, 4);
    auto before = r;
    EXPECT_EQ(qm_download_transport(&o4, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    r = filled<qm_download_transport_result>(1192, 4);
    EXPECT_EQ(qm_download_transport(&o4, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &s4, sizeof r), 0);
  }
  {
    auto r = filled<qm_download_auto_result>(1264, 4);
    auto before = r;
    EXPECT_EQ(qm_download_auto(&o5, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    // Same size as before and now the right version, so the whole record is overwritten with the
    // stamp.
    r = filled<qm_download_auto_result>(1264, 5);
    EXPECT_EQ(qm_download_auto(&o5, &r), QM_DL_ARGUMENT);
    EXPECT_EQ(memcmp(&r, &s5, sizeof r), 0);
  }
}

// Collects the phase of each report in order. The object goes in as the callback argument and must
// outlive the run.
struct Progress {
  std::vector<uint32_t> phases;
  // Static, because the options take a plain function pointer; the object comes back through arg.
  static void fn(void* arg, const qm_download_result_v2* copy) {
    static_cast<Progress*>(arg)->phases.push_back(copy->phase);
  }
};

TEST(DownloadRules, Version2AcceptsOriginModeAndReportsTheEnd) {
  Valid v;
  v.o.integrity = QM_INTEGRITY_ORIGIN;
  v.o.expected_sha256 = nullptr;
  // The version 1 entry refuses origin mode with or without a result record; the same options pass
  // through version 2 below.
  EXPECT_EQ(qm_download(&v.o, nullptr), QM_DL_ARGUMENT);
  qm_download_result r1{};
  EXPECT_EQ(qm_download(&v.o, &r1), QM_DL_ARGUMENT);

  Progress p;
  auto o = v2_of(v.o);
  o.progress = Progress::fn;
  o.progress_arg = &p;
  qm_download_result_v2 r{};
  r.struct_size = 888, r.version = 2;
  // The transfer itself fails, yet the run counts as finished, both in the result and in the last
  // progress report.
  EXPECT_NE(qm_download_v2(&o, &r), QM_DL_ARGUMENT);
  EXPECT_EQ(r.phase, QM_PHASE_FINISHED);
  ASSERT_FALSE(p.phases.empty());
  EXPECT_EQ(p.phases.back(), QM_PHASE_FINISHED);

  // r still says finished from the run before, so phase 0 afterwards shows that the refused call
  // stamped it afresh.
  for (uint32_t active : {0u, 5u}) {
    o.max_active_ranges = active;
    r.struct_size = 888, r.version = 2;
    EXPECT_EQ(qm_download_v2(&o, &r), QM_DL_ARGUMENT) << active;
    EXPECT_EQ(r.phase, 0u);
  }
}

// Adds a version 3 record around v2_of. The active range count stands in both records and the two
// must fit together; with one path and depth 1 both are 1. The memory budget is 16 MiB.
qm_download_options_v3 v3_of(const qm_download_options& base) {
  qm_download_options_v3 o{};
  o.struct_size = sizeof o;
  o.version = 3;
  o.base = v2_of(base);
  o.max_active_ranges = 1;
  o.depth = 1;
  o.memory_budget = 16777216;
  return o;
}

TEST(DownloadRules, Version3And4Rules) {
  struct V3Case {
    const char* name;
    std::function<void(qm_download_options_v3&)> edit;
    uint32_t want;
  };
  // Active ranges may not exceed paths x depth: on one path, 2 active are refused at depth 1 (1 x
  // 1 = 1) and pass at depth 2 (1 x 2 = 2). The version 2 record inside must hold the smaller of
  // active ranges and paths, which in the passing row is min(2, 1) = 1, as v2_of set it.
  const std::vector<V3Case> cases = {
      {"baseline", [](auto&) {}, 0},
      {"active 0", [](auto& o) { o.max_active_ranges = 0; }, 1},
      {"active 5", [](auto& o) { o.max_active_ranges = 5; }, 1},
      {"depth 0", [](auto& o) { o.depth = 0; }, 1},
      {"depth 3", [](auto& o) { o.depth = 3; }, 1},
      {"paths x depth below active", [](auto& o) { o.max_active_ranges = 2; }, 1},
      {"depth 2 carries 2 on 1 path",
       [](auto& o) { o.max_active_ranges = 2, o.depth = 2; }, 0},
      {"base active differs",
       [](auto& o) {
         // The second path makes room for 2 x 1 = 2 ranges, so that rule is met and only the count
         // in the inner record is left to object to.
         o.base.base.path_count = 2, o.base.base.paths[1] = {"*", 1, 1 << 20};
         o.max_active_ranges = 2;  // min(2, 2) = 2 but base says 1
       },
       1},
      {"8 MiB memory", [](auto& o) { o.memory_budget = 8388608; }, 1},
      {"4 MiB memory", [](auto& o) { o.memory_budget = 4194304; }, 0},
      {"resume dir", [](auto& o) { o.base.base.resume_dir = "r", o.base.base.resume_generation = 1; },
       1},
      {"base header", [](auto& o) { o.base.version = 3; }, 1},
  };
  for (const auto& c : cases) {
    Valid v;
    auto o = v3_of(v.o);
    c.edit(o);
    qm_download_result_v3 r{};
    // Without this header the call would be refused for its result record and the row would prove
    // nothing.
    r.struct_size = 976, r.version = 3;
    uint32_t got = qm_download_v3(&o, &r);
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NE(got, QM_DL_ARGUMENT) << c.name;
      // Getting past the rules means the run was started and closed, even though the connection
      // failed.
      EXPECT_EQ(r.base.phase, QM_PHASE_FINISHED) << c.name;
    }
  }

  Valid v;
  qm_download_transport_options t{};
  // The copied options still point into v, which therefore has to live through all calls below.
  t.struct_size = sizeof t, t.version = 4, t.base = v3_of(v.o);
  qm_download_transport_result r{};
  // Sets transport, URL and loopback permission on the shared options and renews the result
  // header, so one call does not depend on the one before.
  auto call = [&](uint32_t transport, const char* url, uint32_t loopback) {
    t.transport = transport;
    t.base.base.base.url = url;
    t.base.base.base.allow_loopback_http = loopback;
    r.struct_size = 1192, r.version = 4;
    return qm_download_transport(&t, &r);
  };
  EXPECT_EQ(call(2, "https://127.0.0.1:9/f", 0), QM_DL_ARGUMENT);
  // Loopback http is allowed here, so the refusal is due to transport 1; the next call passes with
  // the same URL and transport 0.
  EXPECT_EQ(call(1, "http://127.0.0.1:9/f", 1), QM_DL_ARGUMENT);
  EXPECT_NE(call(0, "http://127.0.0.1:9/f", 1), QM_DL_ARGUMENT);
  // Transport 1 on https is checked only where HTTP/2 is available; otherwise its outcome is left
  // open.
  if (qm_download_http2_supported()) {
    EXPECT_NE(call(1, "https://127.0.0.1:9/f", 0), QM_DL_ARGUMENT);
  }
}

// Wraps options for the automatic entry. Valid is set up for mode 0, so the mode is switched to
// origin and the digest, which belongs to mode 0, is taken out.
qm_download_auto_options auto_of(const qm_download_options& base) {
  qm_download_auto_options o{};
  o.struct_size = sizeof o;
  o.version = 5;
  o.base = v2_of(base);
  o.base.base.integrity = QM_INTEGRITY_ORIGIN;
  o.base.base.expected_sha256 = nullptr;
  return o;
}

TEST(DownloadRules, AutomaticEntryRules) {
  struct AutoCase {
    const char* name;
    std::function<void(qm_download_auto_options&)> edit;
    uint32_t want;
  };
  // Priors need a stream limit next to them: use_priors alone is refused and passes with
  // max_streams 8. The flags take 0 or 1, so 2 is tried on each of them.
  const std::vector<AutoCase> cases = {
      {"baseline", [](auto&) {}, 0},
      {"resume dir",
       [](auto& o) { o.base.base.resume_dir = "r", o.base.base.resume_generation = 1; }, 1},
      {"priors without streams", [](auto& o) { o.use_priors = 1; }, 1},
      {"priors with 8 streams", [](auto& o) { o.use_priors = 1, o.max_streams = 8; }, 0},
      {"use_priors 2", [](auto& o) { o.use_priors = 2; }, 1},
      {"81 streams", [](auto& o) { o.max_streams = 81; }, 1},
      {"memory 32 MiB", [](auto& o) { o.memory_policy = 33554432; }, 1},
      {"memory 80 MiB", [](auto& o) { o.memory_policy = 83886080; }, 0},
      {"transport_explicit 2", [](auto& o) { o.transport_explicit = 2; }, 1},
      {"http2 2", [](auto& o) { o.http2 = 2; }, 1},
      {"explicit http2 on http",
       [](auto& o) {
         // Loopback http is allowed on the next line, so the scheme alone would pass; what is
         // refused is asking for HTTP/2 explicitly on a plain http URL.
         o.transport_explicit = 1, o.http2 = 1, o.base.base.url = "http://127.0.0.1:9/f";
         o.base.base.allow_loopback_http = 1;
       },
       1},
      {"active 0", [](auto& o) { o.base.max_active_ranges = 0; }, 1},
      {"base header", [](auto& o) { o.base.struct_size = 280; }, 1},
      // Computed mode is not what the automatic entry serves: refused.
      {"integrity 1", [](auto& o) { o.base.base.integrity = QM_INTEGRITY_COMPUTED; }, 1},
  };
  for (const auto& c : cases) {
    Valid v;
    auto o = auto_of(v.o);
    c.edit(o);
    qm_download_auto_result r{};
    r.struct_size = 1264, r.version = 5;
    uint32_t got = qm_download_auto(&o, &r);
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NE(got, QM_DL_ARGUMENT) << c.name;
      EXPECT_EQ(r.base.base.phase, QM_PHASE_FINISHED) << c.name;
      EXPECT_EQ(r.requested_global, 80u) << c.name;
      // An empty folder shows that the failed run left neither a destination file nor a temporary
      // one.
      EXPECT_TRUE(std::filesystem::is_empty(v.dir.path())) << c.name << ": staging left behind";
      // With priors the cap is the caller's max_streams, 8 in that row; without them it is 4.
      EXPECT_EQ(r.effective_source_cap, o.use_priors ? o.max_streams : 4u) << c.name;
    }
  }
}

TEST(DownloadRules, PriorsAreTakenOnlyWhenSound) {
  // A prior that is only just acceptable: exactly 8 MiB moved and exactly 30 s old. The rows then
  // go one step over, to 8388607 bytes and to 30000000001 ns.
  auto good = [] {
    qm_auto_prior p{};
    p.generation = 1, p.bytes = 8388608, p.duration_ns = 1, p.age_ns = 30000000000ull;
    p.streams = 8, p.rate = 1e6;
    return p;
  };
  struct PriorCase {
    const char* name;
    std::function<void(qm_auto_prior&)> edit;
    // Streams the path should start with. An unsound prior is no error: the run goes on and the
    // target falls back to 1.
    uint32_t target;
  };
  const std::vector<PriorCase> cases = {
      {"sound", [](auto&) {}, 8},
      {"other generation", [](auto& p) { p.generation = 2; }, 1},
      {"no generation", [](auto& p) { p.generation = 0; }, 1},
      {"older than 30 s", [](auto& p) { p.age_ns = 30000000001ull; }, 1},
      {"too few bytes", [](auto& p) { p.bytes = 8388607; }, 1},
      {"no duration", [](auto& p) { p.duration_ns = 0; }, 1},
      {"rate 0", [](auto& p) { p.rate = 0; }, 1},
      {"rate NaN", [](auto& p) { p.rate = __builtin_nan(""); }, 1},
      {"rate infinite", [](auto& p) { p.rate = __builtin_inf(); }, 1},
      {"3 streams", [](auto& p) { p.streams = 3; }, 1},
      {"20 streams", [](auto& p) { p.streams = 20; }, 20},
  };
  for (const auto& c : cases) {
    Valid v;
    // Stopped before any transfer: a streaming run sets the target of every path it serves to 1.
    v.o.cancel = [](void*) { return 1; };
    auto o = auto_of(v.o);
    o.use_priors = 1;
    // Equal to the largest stream count in the table, so the 20-stream row is not cut down.
    o.max_streams = 20;
    // The edit has to come after this, or the good prior would overwrite it. Its generation 1
    // matches the path generation in Valid.
    o.priors[0] = good();
    c.edit(o.priors[0]);
    qm_download_auto_result r{};
    r.struct_size = 1264, r.version = 5;
    EXPECT_NE(qm_download_auto(&o, &r), QM_DL_ARGUMENT) << c.name;
    // Filled in before the cancel takes effect, which is why the target can be read from a run
    // that moved no data.
    EXPECT_EQ(r.requested_depth[0], c.target) << c.name;
    EXPECT_EQ(r.effective_source_cap, 20u) << c.name;
    EXPECT_EQ(r.source_limit_known, 1u) << c.name;
  }
}

TEST(DownloadRules, RedirectProtocolLists) {
  // An assertion that ends the test, since the handle below is of no use if libcurl could not be
  // set up.
  ASSERT_TRUE(qm::curl_global_once());
  qm::curl_easy_ptr e(curl_easy_init());
  EXPECT_EQ(qm::dl::qm_curl_redir_protocols(e.get(), "https"), CURLE_OK);
  EXPECT_EQ(qm::dl::qm_curl_redir_protocols(e.get(), "http,https"), CURLE_OK);
  EXPECT_EQ(qm::dl::qm_curl_redir_protocols(e.get(), "ftp,https"), CURLcode(43));
  // Being part of an accepted list is not enough: http is fine together with https but refused
  // alone.
  EXPECT_EQ(qm::dl::qm_curl_redir_protocols(e.get(), "http"), CURLcode(43));
}

TEST(DownloadRules, SessionsRefuseReentryAndKeepState) {
  EXPECT_EQ(qm_download_auto_session_run(nullptr, nullptr, nullptr), QM_DL_ARGUMENT);
  qm_download_auto_session* s = qm_download_auto_session_create(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->prefer_http2, 1u);
  // Set by hand to act as a run in progress. The rate below is a marker that shows whether the
  // refused call touches the cached state.
  s->busy = 1;
  s->rates[2] = 5.0;
  Valid v;
  auto o = auto_of(v.o);
  qm_download_auto_result r{};
  r.struct_size = 1264, r.version = 5;
  EXPECT_EQ(qm_download_auto_session_run(s, &o, &r), QM_DL_ARGUMENT);
  EXPECT_EQ(s->rates[2], 5.0);
  // Still 1: the refused call must not release a session that another run holds.
  EXPECT_EQ(s->busy, 1u);
  EXPECT_EQ(r.struct_size, 1264u);
  EXPECT_EQ(r.base.base.last_path, 0u);  // not stamped: the session refused first
  // Ends the pretended run so that the next call is let in.
  s->busy = 0;
  // A failed run clears what the session had cached.
  EXPECT_NE(qm_download_auto_session_run(s, &o, &r), QM_DL_OK);
  EXPECT_EQ(s->rates[2], 0.0);
  // The busy mark is released after a failure too, otherwise the session could never run again.
  EXPECT_EQ(s->busy, 0u);
  qm_download_auto_session_destroy(s);
  // Destroying a null session must do nothing.
  qm_download_auto_session_destroy(nullptr);
}

// Global because the clock hook is a plain function without an argument. Tests move it by hand, so
// no test has to sleep.
uint64_t fake_now;
uint64_t fake_clock() { return fake_now; }
// Puts the fake clock in for the length of a scope. The destructor also runs when a failed
// assertion leaves the test early, so the fake never reaches the next test.
struct ClockGuard {
  ClockGuard() { qm::dl::set_clock(fake_clock); }
  ~ClockGuard() { qm::dl::set_clock(nullptr); }
};

TEST(DownloadRules, ProgressThrottleAndPhases) {
  ClockGuard g;
  Valid v;
  auto o = v2_of(v.o);
  Progress p;
  o.progress = Progress::fn;
  o.progress_arg = &p;
  qm_download_result_v2 r{};
  // Zeroed, so the time of the last report starts at 0 and the first report at 1 s is due.
  qm_download_run run{};
  run.options = &o;
  run.result = &r;
  fake_now = 1'000'000'000;
  qm::dl::report_progress(&run, false);  // 1 s after the last report at 0
  fake_now += 100'000'000;
  qm::dl::report_progress(&run, false);  // 100 ms later: skipped
  EXPECT_EQ(p.phases.size(), 1u);
  qm::dl::report_progress(&run, true);  // forced
  // Counted from the forced report, which restarts the interval. One more nanosecond below makes
  // exactly 250 ms, and that is enough.
  fake_now += 249'999'999;
  qm::dl::report_progress(&run, false);  // just under 250 ms: skipped
  EXPECT_EQ(p.phases.size(), 2u);
  fake_now += 1;
  qm::dl::report_progress(&run, false);
  EXPECT_EQ(p.phases.size(), 3u);
  // Now lies before the last report; waiting for the clock to catch up could keep progress silent
  // for long.
  fake_now -= 10;  // the clock went backwards: report
  qm::dl::report_progress(&run, false);
  EXPECT_EQ(p.phases.size(), 4u);
  qm::dl::report_phase(&run, QM_PHASE_HASHING);  // always reported
  EXPECT_EQ(p.phases.size(), 5u);
  EXPECT_EQ(p.phases.back(), QM_PHASE_HASHING);
  // The phase report also moves the time of the last report, so it delays the next ordinary one.
  EXPECT_EQ(run.last_report_ns, fake_now);
  // Without a callback the phase must still be written to the result.
  o.progress = nullptr;
  qm::dl::report_phase(&run, QM_PHASE_PUBLISHING);
  EXPECT_EQ(r.phase, QM_PHASE_PUBLISHING);
}

// Permission callback that counts its calls and gives a fixed answer: 1 allows the path, 0 refuses
// it.
struct Permission {
  int calls = 0;
  int answer = 1;
  static int fn(void* arg, uint64_t, uint64_t) {
    auto* p = static_cast<Permission*>(arg);
    p->calls++;
    return p->answer;
  }
};

TEST(DownloadRules, PermissionCacheOnlyInAutomaticModeFor50ms) {
  ClockGuard g;
  Valid v;
  auto o = v2_of(v.o);
  Permission perm;
  o.path_allowed = Permission::fn;
  o.path_allowed_arg = &perm;
  qm_download_result_v2 r{};
  qm_download_run run{};
  run.options = &o;
  run.result = &r;
  // The request must point to the same options and result as the run, so its pointers go to the
  // version 1 records inside o and r.
  qm_range_request q{};
  q.download_run = &run;
  q.options = &o.base;
  q.result = &r.base;

  // Not 0, because a permission time of 0 stands for no cached answer, as the check after the
  // refusal shows.
  fake_now = 5'000'000'000;
  EXPECT_EQ(qm::dl::stopped(&q), 0);
  EXPECT_EQ(qm::dl::stopped(&q), 0);
  EXPECT_EQ(perm.calls, 2);  // not automatic: asked every time

  auto ao = auto_of(v.o);
  // Having automatic options is what turns the cache on. The callback is still the one set on o;
  // ao has none.
  run.auto_options = &ao;
  perm.calls = 0;
  EXPECT_EQ(qm::dl::stopped(&q), 0);
  // 49999999 ns after the grant, 1 ns short of 50 ms: the answer is reused and the count stays at
  // 1.
  fake_now += 49'999'999;
  EXPECT_EQ(qm::dl::stopped(&q), 0);
  EXPECT_EQ(perm.calls, 1);
  // Now exactly 50 ms old, so the grant has expired and the callback is asked again, this time
  // answering no.
  fake_now += 1;
  perm.answer = 0;
  EXPECT_EQ(qm::dl::stopped(&q), 1);
  EXPECT_EQ(q.error, QM_DL_CANCELLED);
  EXPECT_EQ(run.permission_ns[0], 0u);
  EXPECT_EQ(qm::dl::stopped(&q), 1);  // a refusal is never reused
  // One grant that was used twice, then two refusals that were each asked for: 1 + 1 + 1.
  EXPECT_EQ(perm.calls, 3);
}

}  // namespace
