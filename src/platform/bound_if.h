// Pinning a socket to one network interface, so that its traffic leaves through that link.
// (On the original platform this is IP_BOUND_IF / IPV6_BOUND_IF by index; here SO_BINDTODEVICE
// by name, which serves IPv4 and IPv6 alike.)
#pragma once

namespace qm::platform {

// Pins `fd` to the interface `name` (index `index`); `family` is AF_INET or AF_INET6.
// Returns 0 or the error number of the failed socket option.
int bind_socket_to_interface(int fd, int family, unsigned index, const char* name);

}  // namespace qm::platform
