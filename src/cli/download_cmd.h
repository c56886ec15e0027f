// The download commands: `download run` and `config validate` over one interface in a
// version-1 session, `download run-v2` and `download run-auto` over one to four links.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "cli/frontend.h"
#include "download/download.h"

// Parser of `download run` (validate false) and `config validate` (true): fills the command's
// download area and answers 0, 2, 3, or the configuration check's result.
int qm_cli_download_run(int argc, char** argv, bool config_validate, qm_cli_command* cmd);
// Runs a parsed `download run` with its signal handlers and wake pipe armed, prints its report
// and answers the exit code. The request in `cmd` is wiped on every path.
int qm_cli_download_foreground(qm_cli_command* cmd);
// The confirmation of a parsed `config validate`.
void qm_cli_config_validate_print(const qm_cli_command* cmd);

// What `download run-v2` and `download run-auto` take from their arguments.
struct qm_cli_v2_command {
  bool automatic;    // run-auto
  const char* name;  // "download.run-v2" or "download.run-auto"
  qm_foreground_v2_config config;
  qm_foreground_request request;  // destination and CA file; the URL comes from standard input
  char folder[4097];              // --destination-dir (batch)
  bool json;
  bool batch;
  char detail[1024];  // why the arguments or the run failed
};

// Walks the arguments of `c->automatic`'s command into `c`: 0, or 2 with `c->detail`.
int qm_cli_v2_parse(qm_cli_v2_command* c, int argc, char** argv);

int qm_cli_download_v2(int argc, char** argv);
int qm_cli_download_auto(int argc, char** argv);

// The reading of `download run`: 0 with the URL in `url` (8,193 bytes), else 2, 4, 6, 130 or
// the session's time check code (9 after the deadline). A wake descriptor below 0 means none.
int qm_cli_read_url(qm_foreground_session* session, const volatile sig_atomic_t* stop,
                    int wake_fd, char* url);

namespace qm::cli {

// Prints the report of a finished `download run` from its status; in JSON with the file the
// run could not write and why, when `disk` names one.
void print_run_report(FILE* out, const qm_foreground_status& st, bool json,
                      const qm_cli_catalog* catalog, const qm_download_disk_failure* disk = nullptr);

}  // namespace qm::cli
