// Whether an open file carries an access-control list beyond its permission bits. On Linux the
// list lives in the "system.posix_acl_access" extended attribute; a file system without ACL
// support has none.
#pragma once

struct qm_platform_acl {
  // 0: no list; 1: a list is present; -1: it could not be asked (errno set).
  int (*fd_has_acl)(int fd);
};

int qm_fd_has_acl(int fd);
// Installs `acl` (copied); null restores the real query. Tests only.
void qm_platform_set_acl(const qm_platform_acl* acl);
