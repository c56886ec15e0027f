/*
 * Formats download snapshots for a stream the caller owns, as one JSON object or as lines of
 * key=value text. Both printers read a snapshot without changing it and keep no state between
 * calls. The version-2 printer writes its head with one format string. The automatic printer first
 * derives which groups of figures are known, then sends its counters through Writer, which turns
 * an unknown figure into null or "unknown" instead of a misleading number. Its JSON object stays
 * open across many writes, so the order of the calls is the order of the output and brackets
 * opened early are closed further down.
 */
#include "cli/v2_report.h"

#include <cinttypes>

namespace {

// Takes a bool, so an integer flag passed here converts first and any nonzero value prints as
// true.
const char* tf(bool v) { return v ? "true" : "false"; }

// The paths a snapshot describes; never more than its arrays hold.
size_t lanes(const qm_foreground_v2_snapshot& s) { return s.path_count > 4 ? 4 : size_t(s.path_count); }

// One key of the automatic report: a quoted decimal or null (JSON), a number or "unknown".
struct Writer {
  FILE* out;
  bool json;
  // Each key starts with its own separator, so it can't be the first member of a JSON object. For
  // example, key("reason", true, 5) gives ,"reason":"5" in JSON and " reason=5" in text; with
  // present false, v is ignored. The quotes keep 64-bit values exact in JSON readers that store
  // numbers as doubles, which lose integers above 2^53.
  void key(const char* name, bool present, uint64_t v) const {
    if (json) {
      if (present) fprintf(out, ",\"%s\":\"%" PRIu64 "\"", name, v);
      else fprintf(out, ",\"%s\":null", name);
    } else {
      if (present) fprintf(out, " %s=%" PRIu64, name, v);
      else fprintf(out, " %s=unknown", name);
    }
  }
};

}  // namespace

void qm_cli_print_snapshot(FILE* out, const qm_foreground_v2_snapshot& s, bool json) {
  // Both output forms loop up to this clamped count, so a path_count above 4 can't index past the
  // arrays.
  const size_t n = lanes(s);
  if (json) {
    fprintf(out,
            "{\"schema_version\":2,\"command\":\"download.run-v2\",\"scope\":"
            "\"foreground_app_response_body\",\"identity_scope\":\"interface_session\","
            "\"result\":%d,\"state\":%d,\"phase\":%d,\"stale_path\":%s,\"accounting_known\":%s,"
            "\"body_bytes\":\"%" PRIu64 "\",\"assembled_bytes\":\"%" PRIu64 "\",\"hashed_bytes\":\"%" PRIu64
            "\",\"computed_bytes\":\"%" PRIu64 "\",\"verified_bytes\":\"0\",\"committed_bytes\":\"%" PRIu64
            "\",\"durable\":%s,\"fallback\":%s,\"wire_bytes\":null,\"carrier_bytes\":null,"
            "\"lanes\":[",
            int(s.result), int(s.state), int(s.phase), tf(s.stale_path), tf(s.accounting_known),
            s.body_bytes, s.assembled_bytes, s.hashed_bytes, s.computed_bytes, s.committed_bytes,
            tf(s.durable), tf(s.single_path_fallback));
    // The comma goes before every lane but the first, so zero lanes give an empty array and no
    // comma is left trailing.
    for (size_t i = 0; i < n; ++i)
      fprintf(out,
              "%s{\"index\":%u,\"generation\":\"%" PRIu64 "\",\"body_bytes\":\"%" PRIu64
              "\",\"assembled_bytes\":\"%" PRIu64 "\",\"completed_ranges\":\"%" PRIu64 "\"}",
              i ? "," : "", s.interface_index[i], s.generation[i], s.body[i], s.assembled[i],
              s.completed_ranges[i]);
    fputs("]}\n", out);
    return;
  }
  // The text form prints flags as integers rather than true or false, and it leaves out the
  // fallback flag and the per-lane completed ranges that the JSON form has.
  fprintf(out,
          "download.run-v2 result=%d state=%d phase=%d stale_path=%d accounting_known=%d "
          "body_bytes=%" PRIu64 " assembled_bytes=%" PRIu64 " hashed_bytes=%" PRIu64
          " computed_bytes=%" PRIu64 " verified_bytes=0 committed_bytes=%" PRIu64
          " durable=%d wire_bytes=unknown carrier_bytes=unknown\n",
          int(s.result), int(s.state), int(s.phase), int(s.stale_path), int(s.accounting_known),
          s.body_bytes, s.assembled_bytes, s.hashed_bytes, s.computed_bytes, s.committed_bytes,
          int(s.durable));
  for (size_t i = 0; i < n; ++i)
    fprintf(out,
            "lane=%zu ifindex=%u generation=%" PRIu64 " body_bytes=%" PRIu64
            " assembled_bytes=%" PRIu64 "\n",
            i, s.interface_index[i], s.generation[i], s.body[i], s.assembled[i]);
}

void qm_cli_print_auto_snapshot(FILE* out, const qm_auto_snapshot& a, bool json) {
  const qm_foreground_v2_snapshot& s = a.snapshot;
  const bool acc = s.accounting_known != 0;
  const bool automatic = a.automatic_known != 0;
  // The accepted and source flags also need the automatic block to be known, so a flag set in a
  // block that isn't known is reported as false.
  const bool accepted = automatic && a.accepted_highwater_known != 0;
  const bool source = automatic && a.source_limit_known != 0;
  const Writer w{out, json};
  // This only opens the report: no closing brace or newline is written, since the keys below
  // continue the same object or the same text line.
  if (json)
    fprintf(out,
            "{\"schema_version\":1,\"command\":\"download.run-auto\",\"scope\":"
            "\"foreground_app_response_body\",\"identity_scope\":\"interface_session\","
            "\"result\":%d,\"state\":%d,\"engine_status\":%d,\"phase\":%d,\"stale_path\":%s,"
            "\"accounting_known\":%s,\"total_bytes_known\":%s,\"digest_valid\":%s,\"durable\":%s,"
            "\"fallback\":%s",
            int(s.result), int(s.state), int(s.engine_status), int(s.phase), tf(s.stale_path),
            tf(acc), tf(s.total_known), tf(s.digest_valid), tf(s.durable),
            tf(s.single_path_fallback));
  else
    fprintf(out,
            "download.run-auto schema_version=1 scope=foreground_app_response_body "
            "identity_scope=interface_session result=%d state=%d engine_status=%d phase=%d "
            "stale_path=%d accounting_known=%d total_bytes_known=%d digest_valid=%d durable=%d "
            "fallback=%d",
            int(s.result), int(s.state), int(s.engine_status), int(s.phase), int(s.stale_path),
            int(acc), int(s.total_known != 0), int(s.digest_valid != 0), int(s.durable != 0),
            int(s.single_path_fallback != 0));

  w.key("revision", true, s.revision);
  // A timestamp of 0 means the clock reading was not usable, so it prints as null or unknown
  // rather than as time zero.
  w.key("interval_start_ns", s.start_ns != 0, s.start_ns);
  w.key("interval_end_ns", s.end_ns != 0, s.end_ns);
  w.key("total_bytes", s.total_known != 0, s.total_bytes);
  w.key("body_bytes", acc, s.body_bytes);
  w.key("assembled_bytes", acc, s.assembled_bytes);
  w.key("hashed_bytes", acc, s.hashed_bytes);
  w.key("computed_bytes", acc, s.computed_bytes);
  // Written as a known 0 even when the accounting is unknown, unlike the byte counts around it.
  w.key("verified_bytes", true, 0);
  w.key("committed_bytes", acc, s.committed_bytes);

  if (json)
    fprintf(out,
            ",\"wire_bytes\":null,\"carrier_bytes\":null,\"automatic_known\":%s,"
            "\"source_limit_known\":%s,\"accepted_highwater_known\":%s,"
            "\"memory_policy\":\"automatic16_or80MiB\"",
            tf(automatic), tf(source), tf(accepted));
  else
    fprintf(out,
            " wire_bytes=unknown carrier_bytes=unknown automatic_known=%d source_limit_known=%d "
            "accepted_highwater_known=%d memory_policy=automatic16_or80MiB",
            int(automatic), int(source), int(accepted));

  // Depends on the automatic block alone; the source limit flag printed above does not hide this
  // value.
  w.key("effective_source_cap", automatic, a.effective_source_cap);
  w.key("requested_global", automatic, a.requested_global);
  w.key("admitted_highwater", automatic, a.admitted_highwater);
  w.key("accepted_highwater", accepted, a.accepted_highwater);
  w.key("transitions", automatic, a.transitions);
  w.key("rollbacks", automatic, a.rollbacks);
  w.key("response_body_lease_highwater_bytes", automatic, a.response_body_lease_highwater_bytes);
  // Both format strings take the same single %s, so one argument serves either form. Text output
  // prints the words true and false here, not 1 and 0.
  if (automatic)
    fprintf(out, json ? ",\"runtime_http2_supported\":%s" : " runtime_http2_supported=%s",
            tf(a.runtime_http2_supported != 0));
  else
    fputs(json ? ",\"runtime_http2_supported\":null" : " runtime_http2_supported=unknown", out);

  const size_t n = lanes(s);
  // In text form the newline ends the long first line, and each lane then gets a line of its own.
  fputs(json ? ",\"lanes\":[" : "\n", out);
  for (size_t i = 0; i < n; ++i) {
    const qm_transport_observation& t = a.transport[i];
    // The transport counters count as known only when the automatic block is known and this lane's
    // own flag is set.
    const bool observed = automatic && t.known != 0;
    if (json) fprintf(out, "%s{\"index\":%u", i ? "," : "", s.interface_index[i]);
    else fprintf(out, "lane=%zu index=%u", i, s.interface_index[i]);
    w.key("generation", true, s.generation[i]);
    w.key("body_bytes", acc, s.body[i]);
    w.key("assembled_bytes", acc, s.assembled[i]);
    w.key("completed_ranges", acc, s.completed_ranges[i]);
    w.key("requested_depth", automatic, a.requested_depth[i]);
    // Same key name as the figure for the whole run above, but here it is the lane's peak; in JSON
    // the lane object keeps the two apart.
    w.key("admitted_highwater", automatic, a.path_peak_streams[i]);
    if (json) fprintf(out, ",\"transport\":{\"observations_known\":%s", tf(observed));
    else fprintf(out, " transport_observations_known=%d", int(observed));
    // Without observations the counters are left out altogether rather than printed as null, so a
    // reader must check observations_known first.
    if (observed) {
      w.key("http1_requests", true, t.http1_requests);
      w.key("http2_requests", true, t.http2_requests);
      w.key("other_requests", true, t.other_requests);
      w.key("new_connections", true, t.new_connections);
      w.key("observed_requests", true, t.observed_requests);
    }
    // Closes the transport object and then the lane object.
    fputs(json ? "}}" : "\n", out);
  }

  const qm_auto_failure& f = a.failure;
  // Reason 0 means no failure was recorded; every other failure field then prints as null or
  // unknown, whatever it holds.
  const bool known = f.reason != 0;
  if (json) fprintf(out, "],\"failure\":{\"known\":%s", tf(known));
  else fprintf(out, "failure_known=%d", int(known));
  w.key("reason", known, f.reason);
  w.key("lane", known, f.lane);
  w.key("first_cell", known, f.first_cell);
  w.key("cells", known, f.cells);
  w.key("start", known, f.start);
  w.key("length", known, f.length);
  w.key("received", known, f.received);
  // A status of 0 or less means there was no HTTP answer. The inner test also keeps a negative
  // value out of the unsigned conversion, where -1 would become 18446744073709551615.
  w.key("http_status", known && f.http_status > 0, uint64_t(f.http_status > 0 ? f.http_status : 0));
  // Code 0 is libcurl's success code and a valid value here, so only a negative code counts as
  // unknown.
  const bool curl = known && f.curl_code >= 0;
  if (json) {
    if (curl) fprintf(out, ",\"curl_code\":%d", int(f.curl_code));
    else fputs(",\"curl_code\":null", out);
    // Three outcomes: true or false for a recorded failure, null when there is none. The braces
    // close the failure object and the whole report.
    fprintf(out, ",\"origin_rate_limited\":%s}}\n",
            known ? tf(f.origin_rate_limited != 0) : "null");
  } else {
    if (curl) fprintf(out, " curl_code=%d", int(f.curl_code));
    else fputs(" curl_code=unknown", out);
    fprintf(out, " origin_rate_limited=%s\n",
            known ? tf(f.origin_rate_limited != 0) : "unknown");
  }
}
