// The command-line tool's message catalogs: nine languages, thirteen texts each.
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
  // What `download run` says for a conflict: the destination's name is taken or its resume
  // folder is in use (the interface-missing text of other commands would mislead there).
  const char* download_conflict;
  // What `download run` says when the download failed its integrity check (the
  // invalid-observation text of other commands would mislead there).
  const char* download_integrity;
};

// The catalog whose code equals `code` exactly (case matters), or null.
const qm_cli_catalog* qm_catalog_find(const char* code);
// English, the catalog until --locale chooses another.
const qm_cli_catalog* qm_catalog_english(void);
