// quaymarten-native-host: started by the browser for the add-on; frames on standard input and
// standard output, nothing else on standard output.
#include <signal.h>
#include <unistd.h>

#include "nativehost/nativehost.h"

int main() {
  // A browser that closed the pipe ends the host through a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  return qm_nm_serve(STDIN_FILENO, STDOUT_FILENO);
}
