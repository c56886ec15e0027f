/*
 * Tells from the attribute's presence whether a descriptor has an ACL, through a replaceable
 * query.
 */
#include "platform/acl.h"

#include <errno.h>
#include <sys/xattr.h>

namespace {

int real_has_acl(int fd) {
  // Size 0 asks only for the length, so no buffer is needed.
  if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) return 1;
  if (errno == ENODATA || errno == ENOTSUP) return 0;
  return -1;
}

qm_platform_acl current{real_has_acl};

}  // namespace

int qm_fd_has_acl(int fd) { return current.fd_has_acl(fd); }

void qm_platform_set_acl(const qm_platform_acl* acl) {
  current = acl && acl->fd_has_acl ? *acl : qm_platform_acl{real_has_acl};
}
