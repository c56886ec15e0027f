// A disk that fails once, as a full disk behind a file system does: an ext4 file system on a
// loop device whose backing file lies on a tmpfs with little room. Root only (mount, losetup,
// mkfs.ext4).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/support.h"
#include "platform/raii.h"

namespace qmtest {

// The file system's block size and its free block ranges (first, last), as dumpe2fs lists them.
bool free_blocks(const std::string& image, uint64_t* block_size,
                 std::vector<std::pair<uint64_t, uint64_t>>* ranges);

// An ext4 file system on a loop device whose backing file lies on a tmpfs with room for
// `room_kib` of data beyond what the file system holds when made: its own structures are
// stored in the backing file, its free blocks are holes, and writes into them past that room
// fail, as a thin disk's that ran out of space do. Without a journal and with errors=continue,
// so that the file system stays writable after the failure. make_room() grows the tmpfs, so
// that the disk works again; remount() mounts the file system afresh, so that what is read
// next comes from the disk. All of it is undone at destruction.
class FailOnceDisk {
 public:
  FailOnceDisk(const std::string& mount_point, uint64_t room_kib) : at_(mount_point) {
    std::filesystem::create_directories(dir_ / "backing");
    backing_ = mount("tmpfs", (dir_ / "backing").c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0;
    const std::string image = dir_ / "backing/disk.img";
    qmtest::write_file(image, "");
    uint64_t block = 0;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    if (!backing_ || truncate(image.c_str(), 32 << 20) != 0 ||
        qmtest::run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E",
                     "nodiscard,lazy_itable_init=0", image})
                .status != 0 ||
        !free_blocks(image, &block, &holes))
      return;
    // Every block stored (what mkfs left unwritten reads as the zeros it stands for), then
    // the free ones given back.
    qm::unique_fd fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd || fallocate(fd.get(), 0, 0, 32 << 20) != 0) return;
    for (const auto& [first, last] : holes)
      if (fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           off_t(first * block), off_t((last - first + 1) * block)) != 0)
        return;
    const qmtest::RunResult loop = qmtest::run({"/usr/sbin/losetup", "-f", "--show", image});
    if (loop.status != 0) return;
    loop_ = loop.out.substr(0, loop.out.find('\n'));
    struct stat st {};
    if (!mount_fs() || fstat(fd.get(), &st) != 0) return;
    ready_ = tmpfs_size(std::to_string(uint64_t(st.st_blocks) / 2 + room_kib) + "k");
  }
  ~FailOnceDisk() {
    if (mounted_) umount(at_.c_str());
    if (!loop_.empty()) qmtest::run({"/usr/sbin/losetup", "-d", loop_});
    if (backing_) umount2((dir_ / "backing").c_str(), MNT_DETACH);
  }
  FailOnceDisk(const FailOnceDisk&) = delete;
  FailOnceDisk& operator=(const FailOnceDisk&) = delete;

  bool ready() const { return ready_; }
  bool make_room() { return tmpfs_size("64m"); }
  bool remount() {
    mounted_ = mounted_ && umount(at_.c_str()) != 0;
    return !mounted_ && mount_fs();
  }

 private:
  bool mount_fs() {
    mounted_ = mount(loop_.c_str(), at_.c_str(), "ext4", 0, "errors=continue") == 0;
    return mounted_;
  }
  bool tmpfs_size(const std::string& size) {
    return mount("tmpfs", (dir_ / "backing").c_str(), nullptr, MS_REMOUNT,
                 ("size=" + size + ",mode=0700").c_str()) == 0;
  }

  qmtest::TempDir dir_;
  std::string at_;
  std::string loop_;
  bool backing_ = false, mounted_ = false, ready_ = false;
};


}  // namespace qmtest
