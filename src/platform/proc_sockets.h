// Which processes hold which internet sockets: socket inodes from /proc/<pid>/fd joined with
// the kernel's socket table (sock_diag over netlink; TCP and UDP, IPv4 and IPv6).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

struct qm_proc_socket {
  uint32_t pid;
  char comm[64];      // /proc/<pid>/comm, empty when the system gives none
  bool tcp;
  bool ipv6;          // an IPv6 socket whose addresses are not IPv4-mapped
  bool listening;     // TCP in the listening state
  bool established;   // TCP established (UDP: false)
  char local[46];     // address text; ::ffff:a.b.c.d is written a.b.c.d
  char remote[46];
  uint16_t local_port;  // host byte order
  uint16_t remote_port;
};

// Calls `each` for every socket of every process (kernel threads skipped), in process order;
// `each` returns false to stop. *unreadable counts the processes whose fd folder was refused.
// False when neither /proc nor the socket table can be read.
bool qm_proc_sockets(const std::function<bool(const qm_proc_socket&)>& each, uint64_t* unreadable);
// The first interface holding the address text (for the link column); empty when none.
bool qm_interface_of_address(const char* address, char* name, size_t name_size);
