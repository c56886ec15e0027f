/*
 * Checks the interface name, then binds the socket by it.
 */
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/bound_if.h"

namespace qm::platform {

int bind_socket_to_interface(int fd, int /*family*/, unsigned /*index*/, const char* name) {
  size_t len = strnlen(name, IFNAMSIZ);
  // strnlen stops at IFNAMSIZ, so names without room for a terminator are refused.
  if (len == 0 || len >= IFNAMSIZ) return EINVAL;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(len)) != 0) return errno;
  return 0;
}

}  // namespace qm::platform
