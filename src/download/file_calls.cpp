#include "download/file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/writeback.h"

namespace qm::dl {
namespace {

// A failed flush also drops the file's cached pages: the system marks the pages it could not
// write clean, and a later run (a resume that reads the journal and the cells back) would
// otherwise take their bytes for what the disk holds.
int flush(int fd) { return platform::flush_to_disk(fd) ? 0 : -1; }

const file_calls real = {
    ::mkdirat, ::unlinkat, ::renameat, ::linkat, flush, ::ftruncate, ::pwrite, ::fstatvfs,
};
const file_calls* current = &real;

}  // namespace

const file_calls& files() { return *current; }
const file_calls& system_file_calls() { return real; }
void set_file_calls(const file_calls* calls) { current = calls ? calls : &real; }

}  // namespace qm::dl
