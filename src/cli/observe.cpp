/*
 * Takes one snapshot of the machine's network interfaces, checks that it is plausible and prints
 * it as a JSON object or as text lines. observation() drives the path: qm_controller_observe()
 * fills a local record, a single named interface is looked up in it, and the same record goes to
 * one of the two report writers. Both writers filter through selected() and print null or unknown
 * for figures one snapshot cannot give, such as rates. The report starts only after those checks,
 * so a failure here shows as an exit code alone.
 */
#include "cli/observe.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cli/escape.h"
#include "link/vpn.h"

// dest is zeroed before the other arguments are judged and filled only just before the return of
// 0, so after a failure a non-null dest holds zeros. A stop seen after the observation outranks a
// clock failure, a time-out and a failed observation.
int qm_controller_observe(qm_observation* dest, uint32_t timeout_ms, const volatile sig_atomic_t* stop) {
  if (!dest) return 2;
  memset(dest, 0, sizeof *dest);
  // At the top of the range 60000 ms becomes 60,000,000,000 ns in the comparison further down,
  // which is why the product there is made in 64 bits.
  if (timeout_ms < 1 || timeout_ms > 60000) return 2;
  if (stop && *stop) return 130;
  const uint64_t t0 = qm_now_ns();
  if (t0 == 0) return 6;
  qm_observation_registry registry;
  memset(&registry, 0, sizeof registry);
  qm_observation obs;
  const bool ok = qm_observe(&registry, &obs);
  const uint64_t t1 = qm_now_ns();
  if (stop && *stop) return 130;
  // Ruling out t1 < t0 first keeps the unsigned subtraction below from wrapping to a huge elapsed
  // time.
  if (t1 == 0 || t1 < t0) return 6;
  // The time-out is judged after the observation returns; it is not interrupted.
  if (t1 - t0 >= uint64_t(timeout_ms) * 1000000ull) return 9;
  // Looked at only after the time-out, so an observation that both failed and ran late gives 9,
  // not 6.
  if (!ok) return 6;
  // The report loops index paths up to count, so this test is what bounds them.
  if (obs.count > 32 || obs.ns == 0 || obs.ns > t1 || obs.counter_bits > 64) return 7;
  memcpy(dest, &obs, sizeof obs);
  return 0;
}

bool qm_controller_observation_available(void) { return true; }

namespace qm::cli {
namespace {

const char* tf(uint8_t v) { return v ? "true" : "false"; }

// For the show command the name must have a NUL inside its array before strcmp may read it; an
// unterminated name, or a null cmd->interface, matches nothing.
bool selected(const qm_cli_command* cmd, const qm_observation_path& p) {
  if (cmd->kind != QM_CLI_INTERFACES_SHOW) return true;
  return memchr(p.name, '\0', sizeof p.name) && cmd->interface && strcmp(p.name, cmd->interface) == 0;
}

void json_report(const qm_cli_command* cmd, const char* name, const qm_observation& o) {
  // name goes in unescaped because observation() passes one of three fixed literals; interface
  // names and labels go through qm_cli_string(). The 64-bit figures are quoted, as many JSON
  // readers hold numbers as doubles and lose exactness above 2^53.
  printf("{\"schema_version\":1,\"command\":\"%s\",\"instance\":\"one_shot_local\","
         "\"controller_revision\":null,\"configuration_revision\":null,"
         "\"scope\":\"OS_interface_bytes_including_observed_overhead\","
         "\"units\":{\"bytes\":\"bytes\",\"time\":\"ns\",\"rate\":\"bytes/s\"},"
         "\"observation_ns\":\"%" PRIu64 "\",\"interval_start_ns\":null,\"interval_end_ns\":null,",
         name, o.ns);
  // A zero quantum or width becomes null here, while text_report() prints the zero itself.
  if (o.counter_quantum) printf("\"counter_quantum_bytes\":\"%u\",", o.counter_quantum);
  else fputs("\"counter_quantum_bytes\":null,", stdout);
  if (o.counter_bits) printf("\"counter_bits\":%u,", o.counter_bits);
  else fputs("\"counter_bits\":null,", stdout);
  printf("\"truncated\":%s,\"usb_phone_present\":%s,\"internet_validated\":null,"
         "\"tether_ready\":null,\"rates\":{\"rx_bytes_per_second\":null,"
         "\"tx_bytes_per_second\":null},\"policy\":{\"requested\":null,\"effective_class\":null,"
         "\"classifier\":\"unavailable\",\"enforcement\":\"inactive\"},\"provider\":{"
         "\"capability\":\"unavailable\",\"active\":false,\"coverage\":null},\"interfaces\":[",
         tf(o.truncated), tf(o.usb_phone_present));
  // Tracks entries printed, not the index: when paths 0 and 1 are skipped and path 2 matches, no
  // comma comes before it.
  bool first = true;
  for (uint64_t i = 0; i < o.count; ++i) {
    const qm_observation_path& p = o.paths[i];
    if (!selected(cmd, p)) continue;
    if (!first) fputc(',', stdout);
    first = false;
    fputs("{\"id\":", stdout);
    qm_cli_string(stdout, p.name, sizeof p.name, true);
    fputs(",\"label\":", stdout);
    qm_cli_string(stdout, p.label, sizeof p.label, true);
    printf(",\"index\":%u,\"generation\":\"%" PRIu64 "\",\"identity_scope\":\"interface_session\","
           "\"tracked\":%s,\"physical\":%s,\"admin_up\":%s,\"running\":%s,\"ipv4_present\":%s,"
           "\"ipv6_present\":%s,\"rx_bytes\":\"%" PRIu64 "\",\"tx_bytes\":\"%" PRIu64 "\","
           "\"internet_validated\":null,\"tether_ready\":null,\"rx_bytes_per_second\":null,"
           "\"tx_bytes_per_second\":null,\"useful_payload_bytes\":null,"
           "\"unverified_payload_bytes\":null,\"verified_bytes\":null,\"committed_bytes\":null,"
           "\"remotely_confirmed_bytes\":null,\"wire_bytes\":null,\"carrier_bytes\":null}",
           p.index, p.generation, tf(p.generation != 0), tf(p.physical), tf(p.up), tf(p.running),
           tf(p.ipv4), tf(p.ipv6), p.rx, p.tx);
  }
  fputs("]}\n", stdout);
}

void text_report(const qm_cli_command* cmd, const char* name, const qm_observation& o) {
  // The heading comes from cmd->catalog, which must be set for text output; json_report() does not
  // use it.
  const char* heading =
      cmd->kind == QM_CLI_STATUS ? cmd->catalog->status_heading : cmd->catalog->interfaces_heading;
  printf("%s command=%s instance=one_shot_local controller_revision=unknown "
         "configuration_revision=unknown\n",
         heading, name);
  printf("scope=OS_interface_bytes_including_observed_overhead units=bytes time=ns rate=bytes/s "
         "observation_ns=%" PRIu64 " interval=unknown counter_quantum_bytes=%u counter_bits=%u "
         "truncated=%s usb_phone_present=%s\n",
         o.ns, o.counter_quantum, o.counter_bits, tf(o.truncated), tf(o.usb_phone_present));
  fputs("requested_policy=unknown effective_class=unknown classifier=unavailable "
        "enforcement=inactive provider=unavailable coverage=unknown\n",
        stdout);
  for (uint64_t i = 0; i < o.count; ++i) {
    const qm_observation_path& p = o.paths[i];
    if (!selected(cmd, p)) continue;
    fputs("interface=", stdout);
    qm_cli_string(stdout, p.name, sizeof p.name, false);
    fputs(" label=\"", stdout);
    qm_cli_string(stdout, p.label, sizeof p.label, false);
    fputc('"', stdout);
    printf(" index=%u generation=%" PRIu64 " identity_scope=interface_session physical=%s "
           "admin_up=%s running=%s ipv4=%s ipv6=%s rx_bytes=%" PRIu64 " tx_bytes=%" PRIu64
           " internet=unknown rates=unknown useful_payload=unknown verified=unknown "
           "committed=unknown wire=unknown carrier=unknown\n",
           p.index, p.generation, tf(p.physical), tf(p.up), tf(p.running), tf(p.ipv4), tf(p.ipv6),
           p.rx, p.tx);
  }
}

}  // namespace

int observation(const qm_cli_command* cmd) {
  qm_observation o;
  const int rc = qm_controller_observe(&o, cmd->timeout_ms, &qm_cli_cancelled);
  if (rc != 0) return rc;
  if (cmd->kind == QM_CLI_INTERFACES_SHOW) {
    // Looking for the name before printing lets an unknown interface end in 5 with no output,
    // instead of a report with an empty list.
    bool any = false;
    for (uint64_t i = 0; i < o.count && !any; ++i) any = selected(cmd, o.paths[i]);
    if (!any) return 5;
  }
  const char* name = cmd->kind == QM_CLI_STATUS           ? "status"
                     : cmd->kind == QM_CLI_INTERFACES_LIST ? "interfaces.list"
                                                           : "interfaces.show";
  if (cmd->json) json_report(cmd, name, o);
  else text_report(cmd, name, o);
  return 0;
}

void vpn_notice(void) {
  qm_vpn_result r;
  // A failed detection is silent. The warning goes to standard error, so a JSON report on standard
  // output stays parseable.
  if (qm_vpn_detect(&r) == 0 && r.present) {
    fprintf(stderr, "quaymarten: warning: %s\n", qm_vpn_message());
    fflush(stderr);
  }
}

}  // namespace qm::cli
