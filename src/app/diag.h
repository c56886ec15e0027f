// The diagnose worker: one thread per run that pings a fixed address over each link and measures
// download and upload speed against a speed-test service, bound to one link at a time or to all
// links at once, writing a report (per-link results, combined speeds, a time-stamped English
// log) under its mutex and notifying the main thread like the transfer workers do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/gui_worker.h"
#include "ui/diagnose/diag_report.h"

struct qm_diag_worker;

// 0 started; 2 count not 1 to 4, links or out null, or mode 3 with index not below count;
// 6 no memory, mutex or thread.
int32_t qm_diag_start(const qm_diag_link* links, uint64_t count, int32_t mode, uint64_t index,
                      qm_worker_notify_fn notify, void* notify_context, qm_diag_worker** out);
void qm_diag_cancel(qm_diag_worker* worker);
// Copies the report and clears the notification mark; false only for a null argument.
bool qm_diag_take(qm_diag_worker* worker, qm_diag_report* out);
// 0 joined and freed (*worker cleared); 2 null; 5 still running (nothing changes); 6 join failed.
int32_t qm_diag_destroy(qm_diag_worker** worker);

// Replaces the build's ping target (an IPv4 address), the speed-test base URL and the CA bundle
// the speed tests trust (null: the system's). For tests; call before qm_diag_start. Null
// arguments restore the build settings. False when the ping target is not an IPv4 address.
bool qm_diag_set_targets(const char* ping_ipv4, const char* speed_base_url, const char* ca_file);

// Appends a log line (the caller's text after the clock time, cut to 127 bytes), dropping the
// oldest when 64 are held.
void qm_diag_log_append(qm_diag_report* report, const char* text);

// Checks one received datagram against the echo request with `sequence`: an ICMP echo reply
// of at least 8 bytes after an optional IPv4 header. Reads nothing past `length`.
bool qm_diag_echo_reply_matches(const uint8_t* data, size_t length, uint16_t sequence);
