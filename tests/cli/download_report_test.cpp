// Reports of the download commands, printed from made-up session records: every key in its
// place, absent figures as null or "unknown", no more lanes than the record holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "cli/download_cmd.h"
#include "cli/v2_report.h"
#include "common/support.h"

namespace {

// Runs a printer against an in-memory stream and returns what it wrote, so a report can be
// compared as one string. The callback must not close the stream, since that happens here.
std::string capture(const std::function<void(FILE*)>& print) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  print(f);
  // Closing comes before the copy because buf and len are only brought up to date by a flush or a
  // close; read earlier they could still be null and 0.
  fclose(f);
  // Built from the length rather than up to the first NUL, so a stray zero byte in a report would
  // show up in the comparison. The buffer belongs to the caller of open_memstream, hence the free
  // afterwards.
  std::string s(buf, len);
  free(buf);
  return s;
}

// Fails unless every line is a JSON document (checked by Python's parser).
void expect_json_lines(const std::string& text) {
  // json.loads raises on the first bad line, which makes Python exit with a non-zero status. An
  // empty line is a failure too, while an empty text passes because the loop never runs.
  auto r = qmtest::run({"/usr/bin/python3", "-c",
                        "import json,sys\nfor l in sys.stdin.read().splitlines(): json.loads(l)"},
                       text);
  // On a failure r.err carries Python's traceback, which names the position of the syntax error.
  EXPECT_EQ(r.status, 0) << r.err;
}

// A finished two-lane session in which nearly every figure is known. The lanes add up to the
// totals: 600 + 400 = 1000 body bytes, and depths 2 + 1 = 3 requested. Each call builds a fresh
// record, so a test may change its copy.
qm_auto_snapshot rich_auto() {
  // Zeroing the record first matters: fields not set below, such as the rollbacks and the
  // stale-path flag, are expected in the reports as 0 or false.
  qm_auto_snapshot a{};
  a.struct_size = sizeof a;
  a.schema_version = 1;
  qm_foreground_v2_snapshot& s = a.snapshot;
  s.schema_version = 2;
  s.revision = 7;
  s.start_ns = 100;
  s.end_ns = 200;
  s.state = 2;
  s.phase = 5;
  s.accounting_known = s.total_known = s.digest_valid = s.durable = 1;
  s.total_bytes = s.body_bytes = s.assembled_bytes = s.hashed_bytes = s.computed_bytes =
      s.committed_bytes = 1000;
  // This count, not the contents of the arrays, decides how many lanes are printed; failed_auto
  // leaves it at 0 and gets none.
  s.path_count = 2;
  s.interface_index[0] = 3;
  s.interface_index[1] = 4;
  s.generation[0] = 11;
  s.generation[1] = 12;
  s.body[0] = s.assembled[0] = 600;
  s.body[1] = s.assembled[1] = 400;
  s.completed_ranges[0] = 6;
  s.completed_ranges[1] = 4;
  // Without this flag the figures from effective_source_cap to runtime_http2_supported print as
  // unknown, whatever they hold. With it, a zero such as the rollbacks is a real 0.
  a.automatic_known = 1;
  a.effective_source_cap = 8;
  a.requested_global = 3;
  a.admitted_highwater = 2;
  a.transitions = 1;
  a.accepted_highwater_known = 1;
  a.accepted_highwater = 2;
  a.response_body_lease_highwater_bytes = 65536;
  a.runtime_http2_supported = 1;
  a.requested_depth[0] = 2;
  a.requested_depth[1] = 1;
  a.path_peak_streams[0] = 2;
  a.path_peak_streams[1] = 1;
  // The last value says whether the lane's counts are known. Here it is 1, so the five before it
  // are printed as 5, 0, 0, 1 and 5; lane 1 has 0 there and its line ends after the flag.
  a.transport[0] = {5, 0, 0, 1, 5, 1};
  a.transport[1] = {9, 9, 9, 9, 9, 0};  // not known: never printed
  // -1 stands for no curl code, since 0 is a valid one (CURLE_OK). The rest of the failure stays
  // zero, which the reports show as failure_known=0 with every detail unknown.
  a.failure.curl_code = -1;
  return a;
}

// A session that failed before its bytes were accounted for and without any lanes. Result, state,
// engine status, phase and revision are still printed, as they don't depend on the accounting.
qm_auto_snapshot failed_auto() {
  qm_auto_snapshot a{};
  a.struct_size = sizeof a;
  a.schema_version = 1;
  a.snapshot.schema_version = 2;
  a.snapshot.revision = 3;
  a.snapshot.result = 6;
  a.snapshot.state = 3;
  a.snapshot.engine_status = 2;
  a.snapshot.phase = 2;
  a.snapshot.body_bytes = 55;  // not accounted: never printed
  a.source_limit_known = 1;    // without the automatic figures it means nothing
  // The order here is not the printed one: -1 is the absent curl code and 503 the HTTP status. The
  // range fits its cells: 8388608 / 4 = 2097152 bytes a cell, and 2 cells make the length 4194304,
  // of which 100 bytes were received.
  a.failure = {3, 1, -1, 503, 1, 4, 2, 8388608, 4194304, 100};
  return a;
}

// Whole reports are compared, so a renamed key, a changed order or a lost space fails the test.
// Anyone adding a field to the text report has to extend both expected strings.
TEST(CliDownloadReport, AutomaticText) {
  EXPECT_EQ(capture([](FILE* f) { qm_cli_print_auto_snapshot(f, rich_auto(), false); }),
            "download.run-auto schema_version=1 scope=foreground_app_response_body "
            "identity_scope=interface_session result=0 state=2 engine_status=0 phase=5 stale_path=0 "
            "accounting_known=1 total_bytes_known=1 digest_valid=1 durable=1 fallback=0 revision=7 "
            "interval_start_ns=100 interval_end_ns=200 total_bytes=1000 body_bytes=1000 "
            "assembled_bytes=1000 hashed_bytes=1000 computed_bytes=1000 verified_bytes=0 "
            "committed_bytes=1000 wire_bytes=unknown carrier_bytes=unknown automatic_known=1 "
            "source_limit_known=0 accepted_highwater_known=1 memory_policy=automatic16_or80MiB "
            "effective_source_cap=8 requested_global=3 admitted_highwater=2 accepted_highwater=2 "
            "transitions=1 rollbacks=0 response_body_lease_highwater_bytes=65536 "
            "runtime_http2_supported=true\n"
            "lane=0 index=3 generation=11 body_bytes=600 assembled_bytes=600 completed_ranges=6 "
            "requested_depth=2 admitted_highwater=2 transport_observations_known=1 "
            "http1_requests=5 http2_requests=0 other_requests=0 new_connections=1 "
            "observed_requests=5\n"
            "lane=1 index=4 generation=12 body_bytes=400 assembled_bytes=400 completed_ranges=4 "
            "requested_depth=1 admitted_highwater=1 transport_observations_known=0\n"
            "failure_known=0 reason=unknown lane=unknown first_cell=unknown cells=unknown "
            "start=unknown length=unknown received=unknown http_status=unknown curl_code=unknown "
            "origin_rate_limited=unknown\n");
  // With accounting off the byte counts turn to unknown, except verified_bytes, which stays 0. The
  // failure line follows the session line directly because there are no lanes.
  EXPECT_EQ(capture([](FILE* f) { qm_cli_print_auto_snapshot(f, failed_auto(), false); }),
            "download.run-auto schema_version=1 scope=foreground_app_response_body "
            "identity_scope=interface_session result=6 state=3 engine_status=2 phase=2 stale_path=0 "
            "accounting_known=0 total_bytes_known=0 digest_valid=0 durable=0 fallback=0 revision=3 "
            "interval_start_ns=unknown interval_end_ns=unknown total_bytes=unknown body_bytes=unknown "
            "assembled_bytes=unknown hashed_bytes=unknown computed_bytes=unknown verified_bytes=0 "
            "committed_bytes=unknown wire_bytes=unknown carrier_bytes=unknown automatic_known=0 "
            "source_limit_known=0 accepted_highwater_known=0 memory_policy=automatic16_or80MiB "
            "effective_source_cap=unknown requested_global=unknown admitted_highwater=unknown "
            "accepted_highwater=unknown transitions=unknown rollbacks=unknown "
            "response_body_lease_highwater_bytes=unknown runtime_http2_supported=unknown\n"
            "failure_known=1 reason=3 lane=1 first_cell=4 cells=2 start=8388608 length=4194304 "
            "received=100 http_status=503 curl_code=unknown origin_rate_limited=true\n");
}

// The JSON form of the same two records. Counters are quoted, which keeps 64-bit values exact in
// parsers that read numbers as doubles; state codes and the interface index are bare numbers, and
// unknown figures are null.
TEST(CliDownloadReport, AutomaticJson) {
  const std::string rich = capture([](FILE* f) { qm_cli_print_auto_snapshot(f, rich_auto(), true); });
  EXPECT_EQ(rich,
            "{\"schema_version\":1,\"command\":\"download.run-auto\",\"scope\":"
            "\"foreground_app_response_body\",\"identity_scope\":\"interface_session\",\"result\":0,"
            "\"state\":2,\"engine_status\":0,\"phase\":5,\"stale_path\":false,\"accounting_known\":true,"
            "\"total_bytes_known\":true,\"digest_valid\":true,\"durable\":true,\"fallback\":false,"
            "\"revision\":\"7\",\"interval_start_ns\":\"100\",\"interval_end_ns\":\"200\","
            "\"total_bytes\":\"1000\",\"body_bytes\":\"1000\",\"assembled_bytes\":\"1000\","
            "\"hashed_bytes\":\"1000\",\"computed_bytes\":\"1000\",\"verified_bytes\":\"0\","
            "\"committed_bytes\":\"1000\",\"wire_bytes\":null,\"carrier_bytes\":null,"
            "\"automatic_known\":true,\"source_limit_known\":false,\"accepted_highwater_known\":true,"
            "\"memory_policy\":\"automatic16_or80MiB\",\"effective_source_cap\":\"8\","
            "\"requested_global\":\"3\",\"admitted_highwater\":\"2\",\"accepted_highwater\":\"2\","
            "\"transitions\":\"1\",\"rollbacks\":\"0\",\"response_body_lease_highwater_bytes\":\"65536\","
            "\"runtime_http2_supported\":true,\"lanes\":[{\"index\":3,\"generation\":\"11\","
            "\"body_bytes\":\"600\",\"assembled_bytes\":\"600\",\"completed_ranges\":\"6\","
            "\"requested_depth\":\"2\",\"admitted_highwater\":\"2\",\"transport\":{"
            "\"observations_known\":true,\"http1_requests\":\"5\",\"http2_requests\":\"0\","
            "\"other_requests\":\"0\",\"new_connections\":\"1\",\"observed_requests\":\"5\"}},"
            "{\"index\":4,\"generation\":\"12\",\"body_bytes\":\"400\",\"assembled_bytes\":\"400\","
            "\"completed_ranges\":\"4\",\"requested_depth\":\"1\",\"admitted_highwater\":\"1\","
            "\"transport\":{\"observations_known\":false}}],\"failure\":{\"known\":false,"
            "\"reason\":null,\"lane\":null,\"first_cell\":null,\"cells\":null,\"start\":null,"
            "\"length\":null,\"received\":null,\"http_status\":null,\"curl_code\":null,"
            "\"origin_rate_limited\":null}}\n");
  const std::string failed =
      capture([](FILE* f) { qm_cli_print_auto_snapshot(f, failed_auto(), true); });
  // With no lanes the array is still present, only empty. Within the failure, the reason, lane,
  // range figures and HTTP status are quoted, but curl_code is a bare number or null.
  EXPECT_NE(failed.find(",\"lanes\":[],\"failure\":{\"known\":true,\"reason\":\"3\",\"lane\":\"1\","
                        "\"first_cell\":\"4\",\"cells\":\"2\",\"start\":\"8388608\",\"length\":"
                        "\"4194304\",\"received\":\"100\",\"http_status\":\"503\",\"curl_code\":"
                        "null,\"origin_rate_limited\":true}}\n"),
            std::string::npos)
      << failed;
  // The failed record prints no lanes, so this key can only be the session's own total, and the 55
  // in the record must not reach it.
  EXPECT_NE(failed.find("\"body_bytes\":null"), std::string::npos);
  // The opposite kind of failure: curl gave up before any response. Code 28 is then printed, and
  // an HTTP status of 0 becomes null instead of "0".
  qm_auto_snapshot curl = failed_auto();
  curl.failure.curl_code = 28;
  curl.failure.http_status = 0;
  EXPECT_NE(capture([&](FILE* f) { qm_cli_print_auto_snapshot(f, curl, true); })
                .find("\"http_status\":null,\"curl_code\":28,"),
            std::string::npos);
  // Each report ends in a newline, so joining them gives two separate documents, one per line.
  expect_json_lines(rich + failed);
}

// A session stopped part-way. The totals fall from stage to stage, 300, 250, 200, 150 and 0, so a
// printer that mixes up two of them is caught. The lanes still add up: 200 + 100 = 300 body bytes
// and 150 + 100 = 250 assembled.
qm_foreground_v2_snapshot v2_snapshot() {
  qm_foreground_v2_snapshot s{};
  s.schema_version = 2;
  s.result = 9;
  s.state = 4;
  s.phase = 2;
  s.stale_path = 1;
  s.accounting_known = 1;
  s.body_bytes = 300;
  s.assembled_bytes = 250;
  s.hashed_bytes = 200;
  s.computed_bytes = 150;
  s.committed_bytes = 0;
  s.verified_bytes = 77;  // the report always says 0
  // Only the JSON report shows this one, as "fallback"; the text report of run-v2 has no such key.
  s.single_path_fallback = 1;
  s.path_count = 2;
  s.interface_index[0] = 5;
  s.interface_index[1] = 6;
  s.generation[0] = 21;
  s.generation[1] = 22;
  s.body[0] = 200;
  s.body[1] = 100;
  s.assembled[0] = 150;
  s.assembled[1] = 100;
  s.completed_ranges[0] = 2;
  s.completed_ranges[1] = 1;
  return s;
}

TEST(CliDownloadReport, VersionTwo) {
  // The text form is the shorter one: it leaves out the completed ranges of each lane and calls
  // the interface number ifindex, where the JSON says index.
  EXPECT_EQ(capture([](FILE* f) { qm_cli_print_snapshot(f, v2_snapshot(), false); }),
            "download.run-v2 result=9 state=4 phase=2 stale_path=1 accounting_known=1 body_bytes=300 "
            "assembled_bytes=250 hashed_bytes=200 computed_bytes=150 verified_bytes=0 "
            "committed_bytes=0 durable=0 wire_bytes=unknown carrier_bytes=unknown\n"
            "lane=0 ifindex=5 generation=21 body_bytes=200 assembled_bytes=150\n"
            "lane=1 ifindex=6 generation=22 body_bytes=100 assembled_bytes=100\n");
  const std::string json = capture([](FILE* f) { qm_cli_print_snapshot(f, v2_snapshot(), true); });
  EXPECT_EQ(json,
            "{\"schema_version\":2,\"command\":\"download.run-v2\",\"scope\":"
            "\"foreground_app_response_body\",\"identity_scope\":\"interface_session\",\"result\":9,"
            "\"state\":4,\"phase\":2,\"stale_path\":true,\"accounting_known\":true,\"body_bytes\":"
            "\"300\",\"assembled_bytes\":\"250\",\"hashed_bytes\":\"200\",\"computed_bytes\":\"150\","
            "\"verified_bytes\":\"0\",\"committed_bytes\":\"0\",\"durable\":false,\"fallback\":true,"
            "\"wire_bytes\":null,\"carrier_bytes\":null,\"lanes\":[{\"index\":5,\"generation\":\"21\","
            "\"body_bytes\":\"200\",\"assembled_bytes\":\"150\",\"completed_ranges\":\"2\"},{\"index\":6,"
            "\"generation\":\"22\",\"body_bytes\":\"100\",\"assembled_bytes\":\"100\","
            "\"completed_ranges\":\"1\"}]}\n");
  expect_json_lines(json);
}

// A record claiming more paths than it holds prints only the four it has.
TEST(CliDownloadReport, NeverMoreLanesThanTheRecordHolds) {
  qm_foreground_v2_snapshot s = v2_snapshot();
  // Only lanes 0 and 1 are filled; 2 and 3 are zero but still printed, because the count is cut to
  // the size of the arrays and not to the lanes in use.
  s.path_count = 9;
  const std::string text = capture([&](FILE* f) { qm_cli_print_snapshot(f, s, false); });
  // The space after the number makes it match whole. Finding lane 3 and not lane 4 pins the limit
  // from both sides.
  EXPECT_NE(text.find("lane=3 "), std::string::npos);
  EXPECT_EQ(text.find("lane=4 "), std::string::npos);
  qm_auto_snapshot a = rich_auto();
  a.snapshot.path_count = 1000;
  const std::string auto_text = capture([&](FILE* f) { qm_cli_print_auto_snapshot(f, a, false); });
  // The newline ties the match to the start of a lane line, since the failure line of this report
  // has a lane= key of its own further in.
  EXPECT_NE(auto_text.find("\nlane=3 "), std::string::npos);
  EXPECT_EQ(auto_text.find("\nlane=4 "), std::string::npos);
}

// A successful download.run of 4096 bytes. The codes are printed as words: state 2 as succeeded,
// engine status 0 as ok and integrity 1 as computed_sha256.
qm_foreground_status v1_status() {
  qm_foreground_status st{};
  st.schema_version = 1;
  // Sixteen different bytes, a0 to af, so the printed session id shows at once whether one is
  // dropped or out of order. The digest below does the same with 00 to 1f.
  for (int i = 0; i < 16; ++i) st.session_id[i] = uint8_t(0xa0 + i);
  st.job_sequence = 1;
  st.controller_revision = 4;
  st.configuration_revision = 1;
  st.state = 2;
  st.engine_status = 0;
  st.interval_start_ns = 10;
  st.interval_end_ns = 20;
  st.interval_known = st.accounting_known = st.total_known = st.digest_valid = 1;
  st.published = st.publication_durable = 1;
  st.total_bytes = st.received_body_bytes = st.committed_bytes = st.computed_bytes = 4096;
  st.path_body_bytes = 4096;
  st.selected_generation = 1;
  st.requests = 2;
  st.integrity = 1;
  for (int i = 0; i < 32; ++i) st.digest[i] = uint8_t(i);
  return st;
}

TEST(CliDownloadReport, DownloadRun) {
  const std::string digest = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // The French catalogue changes only the leading title; keys and values stay the same in any
  // language the test uses.
  EXPECT_EQ(capture([](FILE* f) { qm::cli::print_run_report(f, v1_status(), false, qm_catalog_find("fr")); }),
            "Téléchargement command=download.run session=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf job=1 "
            "controller_revision=4 configuration_revision=1 state=succeeded exit_code=0 engine=ok "
            "cancellation=none\nscope=foreground_app_response_body time=ns bytes=bytes "
            "selected_generation=1 path_identity_scope=selected_interface_session\npublished=true "
            "durable=true integrity=computed_sha256\nreceived_body_bytes=4096 verified_bytes=0 "
            "committed_bytes=4096 computed_bytes=4096 path_body_bytes=4096 requests=2\n"
            "total_bytes=4096\ncomputed_sha256=" + digest +
                "\nuseful_payload=unknown unverified=unknown wire=unknown carrier=unknown "
                "rates=unknown internet=unknown dns_isolation=unqualified\n");
  const std::string json =
      capture([](FILE* f) { qm::cli::print_run_report(f, v1_status(), true, qm_catalog_english()); });
  // The request count is a bare number here, unlike the quoted byte counts. Figures the command
  // does not measure are present as null, not left out.
  EXPECT_EQ(json,
            "{\"schema_version\":1,\"command\":\"download.run\",\"scope\":\"foreground_app_response_body\","
            "\"identity_scope\":\"foreground_session\",\"session_id\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\","
            "\"job_sequence\":\"1\",\"controller_revision\":\"4\",\"configuration_revision\":\"1\","
            "\"state\":\"succeeded\",\"exit_code\":0,\"engine_status\":\"ok\",\"cancellation_reason\":"
            "\"none\",\"units\":{\"bytes\":\"bytes\",\"time\":\"ns\"},\"accounting_known\":true,"
            "\"interval_start_ns\":\"10\",\"interval_end_ns\":\"20\",\"total_known\":true,\"total_bytes\":"
            "\"4096\",\"computed_sha256\":\"" + digest +
                "\",\"integrity\":\"computed_sha256\",\"published\":true,\"publication_durable\":true,"
                "\"selected_generation\":\"1\",\"path_identity_scope\":\"selected_interface_session\","
                "\"requests\":2,\"single_path_fallback\":false,\"received_body_bytes\":\"4096\","
                "\"verified_bytes\":\"0\",\"committed_bytes\":\"4096\",\"computed_bytes\":\"4096\","
                "\"reused_bytes\":\"0\",\"checkpointed_bytes\":\"0\",\"metadata_bytes\":\"0\","
                "\"journal_bytes_written\":\"0\",\"buffer_bytes\":\"0\",\"path_body_bytes\":\"4096\","
                "\"useful_payload_bytes\":null,\"unverified_payload_bytes\":null,\"wire_bytes\":null,"
                "\"carrier_bytes\":null,\"retry_bytes\":null,\"duplicate_bytes\":null,"
                "\"remotely_confirmed_bytes\":null,\"rates\":null,\"internet_validated\":null,"
                "\"dns_isolation\":\"unqualified\"}\n");

  // Nothing known: a run that never reached the engine.
  qm_foreground_status none{};
  none.schema_version = 1;
  none.state = 4;
  // 130 is the shell's convention for a program ended by an interrupt, 128 + 2 for SIGINT, and
  // agrees with the cancellation reason printed as interrupted.
  none.exit_code = 130;
  // It has to be set, because the zero left by the initialisation would be reported as ok; -1 is
  // printed as not_run.
  none.engine_status = -1;
  none.cancellation_reason = 1;
  none.selected_generation = 1;
  const std::string text =
      capture([&](FILE* f) { qm::cli::print_run_report(f, none, false, qm_catalog_english()); });
  EXPECT_NE(text.find("state=cancelled exit_code=130 engine=not_run cancellation=interrupted\n"),
            std::string::npos);
  // One accounting=unknown line takes the place of the line of byte counts, while the total and
  // the digest keep their own lines.
  EXPECT_NE(text.find("\naccounting=unknown\ntotal_bytes=unknown\ncomputed_sha256=unknown\n"),
            std::string::npos);
  const std::string nj =
      capture([&](FILE* f) { qm::cli::print_run_report(f, none, true, qm_catalog_english()); });
  // The times and the total are 0 in the record but come out as null, since their known flags are
  // off. Integrity is not null: its zero has a name, none.
  EXPECT_NE(nj.find("\"interval_start_ns\":null,\"interval_end_ns\":null,\"total_known\":false,"
                    "\"total_bytes\":null,\"computed_sha256\":null,\"integrity\":\"none\""),
            std::string::npos);
  EXPECT_NE(nj.find("\"received_body_bytes\":null,"), std::string::npos);
  // A status the printer has no name for must still give a valid report, so 40 is printed as a
  // fixed word and not as the number.
  none.engine_status = 40;
  EXPECT_NE(capture([&](FILE* f) { qm::cli::print_run_report(f, none, true, qm_catalog_english()); })
                .find("\"engine_status\":\"invalid_engine_result\""),
            std::string::npos);
  expect_json_lines(json + nj);
}

}  // namespace
