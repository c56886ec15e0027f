// The command-line tool's message catalogs: nine languages, twelve texts each.
#pragma once

struct qm_cli_catalog {
  const char* code;
  const char* usage;
  const char* capability;
  const char* invalid_command;
  const char* io;
  const char* interface_missing;
  const char* invalid_observation;
  const char* deadline;
  const char* interrupted;
  const char* status_heading;
  const char* interfaces_heading;
  const char* download_heading;
};

// The catalog whose code equals `code` exactly (case matters), or null.
const qm_cli_catalog* qm_catalog_find(const char* code);
// English, the catalog until --locale chooses another.
const qm_cli_catalog* qm_catalog_english(void);
