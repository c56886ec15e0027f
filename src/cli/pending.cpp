#include "cli/pending.h"

#include <cstring>

namespace {

// Just enough of the options to answer in the form and language the caller asked for.
void scan(int argc, char** argv, uint32_t kind, qm_cli_command* c) {
  memset(c, 0, sizeof *c);
  c->kind = kind;
  c->timeout_ms = 5000;
  c->catalog = qm_catalog_english();
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--format") == 0 &&
        (strcmp(argv[i + 1], "json") == 0 || strcmp(argv[i + 1], "ndjson") == 0))
      c->json = 1;
    if (strcmp(argv[i], "--locale") == 0)
      if (const qm_cli_catalog* cat = qm_catalog_find(argv[i + 1])) c->catalog = cat;
  }
}

int unavailable(int argc, char** argv) {
  qm_cli_command c;
  scan(argc, argv, QM_CLI_RESERVED, &c);
  return qm::cli::error(QM_UNAVAILABLE, &c);
}

}  // namespace

int qm_cli_upload(int argc, char** argv) { return unavailable(argc, argv); }
