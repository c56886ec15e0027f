// Internet-route status: whether the system has a default route, kept current by a thread
// that listens to the kernel's route and address notices.
#pragma once

#include <stdint.h>

// 1 online (a default route exists), 2 offline (none), 0 unknown (the table cannot be read).
typedef void (*qm_route_status_fn)(void* context, int32_t status);

struct qm_route_monitor;

// Starts a monitor that reports the status once at start and again after every route, address
// or link change (repeated values included; the caller compares). Reports arrive on the
// monitor's own thread. Null when the netlink socket or the thread cannot be made.
qm_route_monitor* qm_route_monitor_start(qm_route_status_fn fn, void* context);
// Stops the thread and waits for it; after return no report is running or will run.
void qm_route_monitor_stop(qm_route_monitor* monitor);

// The current status from one route dump (the same rule as the monitor's reports).
int32_t qm_route_status_now(void);
