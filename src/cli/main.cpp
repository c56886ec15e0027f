#include "cli/frontend.h"

int main(int argc, char** argv) { return qm_cli_main(argc, argv); }
