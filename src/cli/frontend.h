// The front end of `quaymarten`: dispatch, the parser of the small commands, exit codes and
// their error lines, help, version and capabilities.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "cli/catalog.h"
#include "download/foreground.h"

enum qm_cli_kind : uint32_t {
  QM_CLI_HELP = 0,
  QM_CLI_VERSION = 1,
  QM_CLI_CAPABILITIES = 2,
  QM_CLI_STATUS = 3,
  QM_CLI_INTERFACES_LIST = 4,
  QM_CLI_INTERFACES_SHOW = 5,
  QM_CLI_RESERVED = 6,
  QM_CLI_DOWNLOAD_RUN = 7,
  QM_CLI_CONFIG_VALIDATE = 8,
};

// The parsed command. Owned by main on its stack; texts point into the argument vector.
struct qm_cli_command {
  uint32_t kind;                  // qm_cli_kind
  uint8_t json;                   // "json" or "ndjson" chosen
  uint8_t ndjson;                 // "ndjson" chosen
  uint32_t timeout_ms;            // observation time-out, 1..60000, default 5000
  const char* interface;          // ID of `interfaces show`
  const char* instance;           // value of --instance, or null
  const qm_cli_catalog* catalog;  // English until --locale chooses another
  // The command printed its own error line (text form), which says more than the generic one
  // would: `main` prints no second one.
  uint8_t reported;
  // The download area: filled only by `download run` and `config validate`.
  qm_foreground_config fg_config;
  qm_foreground_request fg_request;
};

// Result codes (qm_result_code): the exit status of every command.
enum : int32_t {
  QM_OK = 0,
  QM_INVALID = 2,
  QM_UNAVAILABLE = 3,
  QM_DENIED = 4,
  QM_CONFLICT = 5,
  QM_IO = 6,
  QM_INTEGRITY = 7,
  QM_BUDGET = 8,
  QM_TIMEOUT = 9,
  QM_INTERRUPTED = 130,
};

// Set to 1 by the SIGINT/SIGTERM handler of the front end; never cleared.
extern volatile sig_atomic_t qm_cli_cancelled;
// Write end of the wake pipe that `download run` arms; -1 when none.
extern volatile int qm_cli_wake_write;

// The whole program: routes the argument vector and returns the exit status.
int qm_cli_main(int argc, char** argv);
// The reason text of an exit code.
const char* qm_cli_reason(int code);

namespace qm::cli {

// Fills `cmd` for the front-end commands: 0, 2 (usage) or 3 (reserved word or --instance).
int parse(int argc, char** argv, qm_cli_command* cmd);
// Formats the error line of `code` for that command into `buf` (the text `error` prints).
void error_line(int code, const qm_cli_command* cmd, char* buf, size_t cap);
// Prints the error line on standard error and returns the code.
int error(int code, const qm_cli_command* cmd);
void help(bool json, const qm_cli_catalog* catalog);
void capabilities(const qm_cli_command* cmd);
void version(const qm_cli_command* cmd);

bool copy(char* dst, size_t cap, const char* text);
bool interface_id(const char* text);
// Non-empty ASCII digits (no sign, no space) of a value up to `maximum`, 0 included.
bool digits(const char* text, uint64_t maximum, uint64_t* out);
bool decimal(const char* text, uint64_t maximum, uint64_t* out);
void cancel(int sig);

}  // namespace qm::cli
