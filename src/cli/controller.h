// `quaymarten controller serve|pause|resume|stop`: the background process that runs the
// downloads and torrents handed over by the browser, and its command-line clients.
//
// serve opens the IPC endpoint "controller" in the runtime directory, restores the job list
// ".qm-jobs" of its destination folder, and answers requests on its main thread; each running
// job has a thread of its own. What happens is printed as NDJSON events on standard output.
#pragma once

// Entry point for argv = {program, "controller", word, ...}; returns the exit status.
int qm_cli_controller(int argc, char** argv);
