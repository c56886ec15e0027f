#include "download/file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qm::dl {
namespace {

const file_calls real = {
    ::mkdirat, ::unlinkat, ::renameat, ::linkat, ::fsync, ::ftruncate, ::pwrite, ::fstatvfs,
};
const file_calls* current = &real;

}  // namespace

const file_calls& files() { return *current; }
const file_calls& system_file_calls() { return real; }
void set_file_calls(const file_calls* calls) { current = calls ? calls : &real; }

}  // namespace qm::dl
