// The feed reader: a table of documents and what each must give, boundaries included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "update/update.h"

namespace {

// Feeds JSON texts straight to qm_update_parse, without a server, and checks both the status and
// the record it fills. The helpers nest into each other: latest builds the inner object, doc wraps
// it or a bare null in the root object, and nest adds depth. Most rows of the table differ from a
// valid feed in one detail, so a wrong status points at the rule that detail touches. Further
// tests cover the filled record, the body size limit, version comparison and the status names.
const std::string kSha(64, 'a');
const std::string kUrl = "https://quaymarten.com/releases/quaymarten_1.0.7_amd64.deb";

// A "latest" object with the given version and extra members.
std::string latest(const std::string& version, const std::string& extra = "",
                   const std::string& url = kUrl, const std::string& sha = kSha) {
  // extra is pasted in after the sha256 value, so it must bring its own leading comma, as in
  // ",\"size\":123". Nothing is escaped here, which lets a row plant raw escapes or odd bytes.
  return "{\"version\":\"" + version + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"" +
         extra + "}";
}

std::string doc(const std::string& latest_value, const std::string& extra = "") {
  // latest_value is raw JSON, so a string would need its own quotes; extra lands between the two
  // members and starts with a comma.
  return "{\"schema\":1" + extra + ",\"latest\":" + latest_value + "}";
}

std::string nest(int arrays, const std::string& inner) {
  // nest(2, "1") gives [[1]], and an empty inner gives an empty innermost array.
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

struct Case {
  const char* name;
  std::string body;
  // The version taken as installed, against which the feed's version is compared.
  const char* current;
  int want;
};

TEST(UpdateParse, Table) {
  const Case cases[] = {
      {"equal version is current", doc(latest("1.0.6")), "1.0.6", QM_UPDATE_CURRENT},
      {"older published is current", doc(latest("1.0.5")), "1.0.6", QM_UPDATE_CURRENT},
      {"newer is available", doc(latest("1.0.7")), "1.0.6", QM_UPDATE_AVAILABLE},
      {"parts compare as numbers", doc(latest("1.0.10")), "1.0.9", QM_UPDATE_AVAILABLE},
      {"leading zeros allowed", doc(latest("01.000.007")), "1.0.6", QM_UPDATE_AVAILABLE},
      {"null latest", doc("null"), "1.0.6", QM_UPDATE_NONE_PUBLISHED},
      {"null latest without schema", "{\"latest\":null}", "1.0.6", QM_UPDATE_INVALID},
      {"missing latest", "{\"schema\":1}", "1.0.6", QM_UPDATE_INVALID},
      {"schema 2", "{\"schema\":2,\"latest\":null}", "1.0.6", QM_UPDATE_INVALID},
      {"schema 1.0", "{\"schema\":1.0,\"latest\":null}", "1.0.6", QM_UPDATE_INVALID},
      {"schema string", "{\"schema\":\"1\",\"latest\":null}", "1.0.6", QM_UPDATE_INVALID},
      {"two latest", "{\"schema\":1,\"latest\":null,\"latest\":null}", "1.0.6", QM_UPDATE_INVALID},
      {"two versions", doc(latest("1.0.7", ",\"version\":\"1.0.8\"")), "1.0.6", QM_UPDATE_INVALID},
      {"repeated unknown member", doc(latest("1.0.7", ",\"x\":1,\"x\":2"), ",\"y\":1,\"y\":[]"),
       "1.0.6", QM_UPDATE_AVAILABLE},
      {"two-part version", doc(latest("1.0")), "1.0.6", QM_UPDATE_INVALID},
      {"pre-release suffix", doc(latest("1.0.6-beta")), "1.0.6", QM_UPDATE_INVALID},
      {"ten-digit part", doc(latest("1.0.1234567890")), "1.0.6", QM_UPDATE_INVALID},
      {"upper-case sha256", doc(latest("1.0.7", "", kUrl, std::string(64, 'A'))), "1.0.6",
       QM_UPDATE_INVALID},
      {"short sha256", doc(latest("1.0.7", "", kUrl, std::string(63, 'a'))), "1.0.6",
       QM_UPDATE_INVALID},
      {"url with ..", doc(latest("1.0.7", "", "https://quaymarten.com/releases/../x.deb")), "1.0.6",
       QM_UPDATE_INVALID},
      {"url with a space", doc(latest("1.0.7", "", "https://quaymarten.com/releases/a b.deb")),
       "1.0.6", QM_UPDATE_INVALID},
      {"url on another host", doc(latest("1.0.7", "", "https://example.com/releases/a.deb")),
       "1.0.6", QM_UPDATE_INVALID},
      {"host as a prefix only",
       doc(latest("1.0.7", "", "https://quaymarten.com.example.com/a.deb")), "1.0.6",
       QM_UPDATE_INVALID},
      {"url with query", doc(latest("1.0.7", "", kUrl + "?a=1&b=2")), "1.0.6", QM_UPDATE_AVAILABLE},
      {"empty requires", doc(latest("1.0.7", ",\"requires\":\"\"")), "1.0.6", QM_UPDATE_INVALID},
      {"requires with <", doc(latest("1.0.7", ",\"requires\":\"a<b\"")), "1.0.6",
       QM_UPDATE_INVALID},
      {"requires text", doc(latest("1.0.7", ",\"requires\":\"glibc 2.36\"")), "1.0.6",
       QM_UPDATE_AVAILABLE},
      {"minimum os with a letter", doc(latest("1.0.7", ",\"minimum_macos\":\"12a\"")), "1.0.6",
       QM_UPDATE_INVALID},
      {"root member at depth 8", doc("null", ",\"x\":" + nest(7, "1")), "1.0.6",
       QM_UPDATE_NONE_PUBLISHED},
      {"root member at depth 9", doc("null", ",\"x\":" + nest(8, "1")), "1.0.6", QM_UPDATE_INVALID},
      {"empty array at depth 8", doc("null", ",\"x\":" + nest(8, "")), "1.0.6",
       QM_UPDATE_NONE_PUBLISHED},
      {"latest member at depth 8", doc(latest("1.0.7", ",\"x\":" + nest(6, "1"))), "1.0.6",
       QM_UPDATE_AVAILABLE},
      {"latest member at depth 9", doc(latest("1.0.7", ",\"x\":" + nest(7, "1"))), "1.0.6",
       QM_UPDATE_INVALID},
      {"objects count as depth", doc("null", ",\"x\":" + nest(6, "{\"a\":{\"b\":1}}")), "1.0.6",
       QM_UPDATE_INVALID},
      {"escaped stored string", doc(latest("\\u0031.0.7")), "1.0.6", QM_UPDATE_INVALID},
      {"escape in skipped string", doc(latest("1.0.7", ",\"note\":\"\\u0031\\n\\\"\xc3\xa9\"")),
       "1.0.6", QM_UPDATE_AVAILABLE},
      {"bad escape in skipped string", doc("null", ",\"x\":\"\\q\""), "1.0.6", QM_UPDATE_INVALID},
      {"raw control byte in skipped string", doc("null", ",\"x\":\"a\tb\""), "1.0.6",
       QM_UPDATE_INVALID},
      {"byte above 0x7E in stored string", doc(latest("1.0.7", ",\"published\":\"\xc3\xa9\"")),
       "1.0.6", QM_UPDATE_INVALID},
      {"white space around", " \r\n\t" + doc(latest("1.0.7")) + "\n ", "1.0.6",
       QM_UPDATE_AVAILABLE},
      {"trailing text", doc("null") + "x", "1.0.6", QM_UPDATE_INVALID},
      {"empty latest", doc("{}"), "1.0.6", QM_UPDATE_INVALID},
      {"latest without sha256", doc("{\"version\":\"1.0.7\",\"url\":\"" + kUrl + "\"}"), "1.0.6",
       QM_UPDATE_INVALID},
      {"size 2^64 - 1", doc(latest("1.0.7", ",\"size\":18446744073709551615")), "1.0.6",
       QM_UPDATE_AVAILABLE},
      {"size 2^64", doc(latest("1.0.7", ",\"size\":18446744073709551616")), "1.0.6",
       QM_UPDATE_INVALID},
      {"negative size", doc(latest("1.0.7", ",\"size\":-1")), "1.0.6", QM_UPDATE_INVALID},
      {"size with exponent", doc(latest("1.0.7", ",\"size\":1e3")), "1.0.6", QM_UPDATE_INVALID},
      {"skipped number grammar", doc("null", ",\"x\":[-0.5e+3,0,1E2]"), "1.0.6",
       QM_UPDATE_NONE_PUBLISHED},
      {"leading zero", doc("null", ",\"x\":01"), "1.0.6", QM_UPDATE_INVALID},
      {"32-character key", doc("null", ",\"" + std::string(32, 'k') + "\":1"), "1.0.6",
       QM_UPDATE_INVALID},
      {"31-character key", doc("null", ",\"" + std::string(31, 'k') + "\":1"), "1.0.6",
       QM_UPDATE_NONE_PUBLISHED},
      {"signature of 87 characters",
       doc(latest("1.0.7", ",\"signature\":\"" + std::string(87, 'A') + "\"")), "1.0.6",
       QM_UPDATE_INVALID},
      {"unparsable current version", doc(latest("1.0.7")), "1.0", QM_UPDATE_INVALID},
      {"trailing comma", "{\"schema\":1,\"latest\":null,}", "1.0.6", QM_UPDATE_INVALID},
      {"truncated", doc(latest("1.0.7")).substr(0, 40), "1.0.6", QM_UPDATE_INVALID},
  };
  for (const Case& c : cases) {
    qm_update_release r;
    // Filling the record with a non-zero pattern shows whether the parser clears it itself; a
    // record that was zero beforehand would pass even if it were never touched.
    memset(&r, 0x55, sizeof r);
    EXPECT_EQ(qm_update_parse(c.body.data(), c.body.size(), c.current, &r), c.want) << c.name;
    // Only these two statuses come with a filled record. QM_UPDATE_NONE_PUBLISHED is a valid
    // answer, yet it too must leave the record empty.
    if (c.want != QM_UPDATE_CURRENT && c.want != QM_UPDATE_AVAILABLE) {
      const qm_update_release zero{};
      // Every byte counts, so a half-read feed that fails late, such as one with a bad size after
      // a good version, may not leave its earlier fields behind.
      EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0) << c.name << ": record must stay zeroed";
    }
  }
}

TEST(UpdateParse, FillsTheRecord) {
  // The version equals the current one on purpose: the record must be filled for QM_UPDATE_CURRENT
  // as well as for an available update. platform stands before schema, so the root members are not
  // tied to one order. The signature has 86 characters, the accepted length next to the 87 refused
  // in the table.
  const std::string body = "{\"platform\":\"linux\",\"schema\":1,\"latest\":" +
                           latest("1.0.6", ",\"size\":123,\"signature\":\"" + std::string(86, 'A') +
                                               "\",\"minimum_macos\":\"12.0\",\"requires\":"
                                               "\"glibc 2.36\",\"published\":\"2026-12-01\"") +
                           "}";
  qm_update_release r;
  ASSERT_EQ(qm_update_parse(body.data(), body.size(), "1.0.6", &r), QM_UPDATE_CURRENT);
  EXPECT_STREQ(r.platform, "linux");
  EXPECT_STREQ(r.version, "1.0.6");
  EXPECT_EQ(r.url, kUrl);
  EXPECT_EQ(r.sha256, kSha);
  EXPECT_EQ(r.size, 123u);
  EXPECT_EQ(r.signature, std::string(86, 'A'));
  // The feed's minimum_macos member ends up in minimum_os.
  EXPECT_STREQ(r.minimum_os, "12.0");
  EXPECT_STREQ(r.requires_, "glibc 2.36");
  EXPECT_STREQ(r.published, "2026-12-01");
  // The record is optional: without one the status is the same.
  EXPECT_EQ(qm_update_parse(body.data(), body.size(), "1.0.6", nullptr), QM_UPDATE_CURRENT);
}

TEST(UpdateParse, BodySizeLimit) {
  const std::string core = doc(latest("1.0.7"));
  // White space after the document is allowed, so the padding changes the length and nothing else.
  // The limit is inclusive: 65,536 bytes pass and the one space added below makes the body
  // invalid.
  std::string exact = core + std::string(65536 - core.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(qm_update_parse(exact.data(), exact.size(), "1.0.6", nullptr), QM_UPDATE_AVAILABLE);
  exact += ' ';
  EXPECT_EQ(qm_update_parse(exact.data(), exact.size(), "1.0.6", nullptr), QM_UPDATE_INVALID);
  // A missing body and a missing current version are both reported as invalid input.
  EXPECT_EQ(qm_update_parse(nullptr, 0, "1.0.6", nullptr), QM_UPDATE_INVALID);
  EXPECT_EQ(qm_update_parse(core.data(), core.size(), nullptr, nullptr), QM_UPDATE_INVALID);
}

TEST(UpdateParse, VersionCompareAndNames) {
  // The result is 1, -1 or 0 for newer, older or equal, and the parts are compared from the left
  // as numbers: 2.0.0 beats 1.99.99 at the first part, and 001 equals 1.
  EXPECT_EQ(qm_version_compare("1.0.10", "1.0.9"), 1);
  EXPECT_EQ(qm_version_compare("1.0.9", "1.0.10"), -1);
  EXPECT_EQ(qm_version_compare("2.0.0", "1.99.99"), 1);
  EXPECT_EQ(qm_version_compare("001.0.6", "1.0.6"), 0);
  // Nine digits are the longest part accepted; the ten-digit one in the list below is refused.
  EXPECT_EQ(qm_version_compare("999999999.0.0", "1.0.0"), 1);
  for (const char* bad :
       {"1.0", "1.0.6-beta", "1..6", ".1.0", "1.0.6.", "a.b.c", "", "1.0.1234567890", " 1.0.6"})
    EXPECT_EQ(qm_version_compare(bad, "1.0.6"), -2) << bad;
  EXPECT_EQ(qm_version_compare(nullptr, "1.0.6"), -2);
  // The position in this array is the numeric status, so the order matters.
  const char* names[] = {"current", "available", "none_published", "invalid", "unreachable"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(qm_update_status_name(i), names[i]);
  // Numbers outside the range, on either side, share the name of status 3.
  EXPECT_STREQ(qm_update_status_name(5), "invalid");
  EXPECT_STREQ(qm_update_status_name(-1), "invalid");
  // Install statuses are numbered separately: 4 is "apply_failed" here but "unreachable" for a
  // check.
  EXPECT_STREQ(qm_update_install_status_name(6), "invalid");
  EXPECT_STREQ(qm_update_install_status_name(4), "apply_failed");
  EXPECT_STREQ(qm_update_install_status_name(0), "installer_started");
}

}  // namespace
