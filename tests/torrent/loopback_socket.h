// A socket of the tests' own on 127.0.0.1, on a port the system picks: listening when it is a
// stream socket. Returns the descriptor (-1 on failure) and stores the bound address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline int loopback_socket(int type, sockaddr_in* bound) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  *bound = sockaddr_in{};
  bound->sin_family = AF_INET;
  bound->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof *bound;
  bool stream = (type & 0xF) == SOCK_STREAM;
  if (bind(fd, reinterpret_cast<sockaddr*>(bound), sizeof *bound) != 0 || (stream && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &l) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
