// Every writer onto a disk that refuses its bytes, a full one (a tmpfs) or one that fails when
// its writes reach it (an ext4 on a loop device with no room behind it, whose failed writes the
// kernel reports to the flush as the same lack of room), ends without "ok" and says which file
// it could not write and the system's words for why: the four download commands, a web job of
// the controller and an upload's journal.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/controller_fixture.h"
#include "cli/download_netns.h"
#include "common/fail_once_disk.h"
#include "common/moto.h"
#include "common/support.h"

namespace {

using namespace std::chrono_literals;
using qmtest::cat;

const std::string kQuaymarten = std::string(QM_BINARY_DIR) + "/bin/quaymarten";

enum class Kind { full, failing };

// A disk of one kind mounted at an empty folder for the object's life. `room_kib`: what a
// full one (a tmpfs) holds, all of it taken by a file when 0; what a failing one takes before
// its writes fail.
class Disk {
 public:
  Disk(Kind kind, const std::string& at, uint64_t room_kib) : at_(at) {
    if (kind == Kind::failing) {
      failing_ = std::make_unique<qmtest::FailOnceDisk>(at, room_kib);
      ok_ = failing_->ready();
      return;
    }
    const std::string size = cat("size=", std::to_string(room_kib ? room_kib : 256), "k,mode=0755");
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) == 0;
    ok_ = mounted_ && (room_kib != 0 || fill());
  }
  ~Disk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  bool ok() const { return ok_; }

 private:
  // Writes a file until the tmpfs has no room left, then removes nothing.
  bool fill() {
    const int fd = open((at_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }
  std::string at_;
  std::unique_ptr<qmtest::FailOnceDisk> failing_;
  bool mounted_ = false, ok_ = false;
};

bool can_mount_disks() {
  return qmtest::is_root() && !qmtest::which("mkfs.ext4").empty() &&
         !qmtest::which("losetup").empty();
}

struct DiskCase {
  const char* what;
  Kind kind;
  uint64_t room_kib;
};

const char kNoSpace[] = "No space left on device";

class NetnsDownloadDisk : public dlns::DownloadNetns {};

// 3 MiB onto a disk with no room: each command exits 6 and says, in its own form, the name
// of the file and why; nothing is published under that name.
TEST_F(NetnsDownloadDisk, EveryCommandNamesTheFileAndTheCause) {
  QM_REQUIRE(can_mount_disks(), "mkfs.ext4 and losetup");
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(3 * 1048576 + 5, 46));
  const DiskCase disks[] = {{"full", Kind::full, 0}, {"failing", Kind::failing, 0}};
  for (const DiskCase& d : disks) {
    for (const dlns::Command& k : dlns::commands()) {
      SCOPED_TRACE(cat(d.what, " disk, ", k.what));
      qmtest::TempDir t;
      const std::string at = t / "disk";
      ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
      Disk disk(d.kind, at, d.room_kib);
      ASSERT_TRUE(disk.ok());
      const std::string name = cat(k.what, ".bin");
      const auto r = quaymarten(dlns::arguments(k, k.batch ? at : at + "/" + name,
                                                path_options(nginx_.ca_file())),
                                k.batch ? cat(name, " ", url("f.bin"), "\n") : url("f.bin") + "\n");
      EXPECT_EQ(r.status, 6) << r.out << r.err;
      const std::string words = cat("could not write ", name, ": ", kNoSpace);
      if (k.words[1] == "run")
        EXPECT_EQ(r.err, cat("quaymarten: download.run: ", words,
                             "\nquaymarten: io_failure (Observation or output I/O failure)\n"));
      else
        EXPECT_EQ(r.err, cat("quaymarten: ", k.name, ": I/O failure: ", words, "\n"));
      EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << r.out;
      EXPECT_NE(access((at + "/" + name).c_str(), F_OK), 0) << "published";
    }
  }
}

// `download run --format json` names them in its report as `torrent run` does.
TEST_F(NetnsDownloadDisk, TheJsonReportNamesTheFileAndTheCause) {
  QM_REQUIRE(qmtest::is_root(), "root");
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(1048576, 47));
  qmtest::TempDir t;
  const std::string at = t / "disk";
  ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
  Disk disk(Kind::full, at, 0);
  ASSERT_TRUE(disk.ok());
  std::vector<std::string> args =
      dlns::arguments(dlns::commands()[0], at + "/x.bin", path_options(nginx_.ca_file()));
  args.insert(args.end(), {"--format", "json"});
  const auto r = quaymarten(args, url("f.bin") + "\n");
  EXPECT_EQ(r.status, 6);
  EXPECT_NE(r.out.find(",\"state\":\"failed\",\"exit_code\":6,\"engine_status\":\"io\","),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(",\"failed_file\":\"x.bin\",\"cause\":\"No space left on device\","),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"io_failure\",\"exit_code\":6}\n");
}

// A web job of the controller ends "io", naming the file it could not write and why, whether
// the disk has room for the job's own small files or none at all.
TEST(RootControllerDisk, AWebJobNamesTheFileAndTheCause) {
  QM_REQUIRE(can_mount_disks(), "root, mkfs.ext4 and losetup");
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  ctltest::Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  qmtest::write_file(w.nginx.root() + "/x.bin", qmtest::random_bytes(3 * 1048576, 48));
  const DiskCase cases[] = {
      {"full", Kind::full, 1024}, {"full to the brim", Kind::full, 0}, {"failing", Kind::failing, 256}};
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::TempDir t;
    const std::string at = t / "disk";
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    Disk disk(c.kind, at, c.room_kib);
    ASSERT_TRUE(disk.ok());
    ctltest::Controller ctl(t.path(), at, w.args({"--exit-after", "1"}));
    ASSERT_TRUE(ctl.listening()) << ctl.text();
    ASSERT_EQ(ctl.request("download.add", w.nginx.url("/x.bin")), "ok 1 started");
    const std::string done = ctl.wait_for({"\"job.finished\""}, 60s);
    EXPECT_EQ(ctltest::field(done, "status"), "io") << done;
    EXPECT_EQ(ctltest::field(done, "failed_file"), "x.bin") << done;
    EXPECT_EQ(ctltest::field(done, "cause"), kNoSpace) << done;
    EXPECT_EQ(ctl.proc.wait(30s), 0);
    ctltest::expect_well_formed(ctl.events());
    EXPECT_NE(access((at + "/x.bin").c_str(), F_OK), 0) << "published";
  }
}

// An upload whose journal's disk refuses it ends "io" naming the journal and why, in text
// and in JSON; nothing is left on the server.
TEST(RootUploadDisk, TheJournalIsNamedWithTheCause) {
  QM_REQUIRE(can_mount_disks(), "root, mkfs.ext4 and losetup");
  QM_REQUIRE(!qmtest::which("aws").empty(), "awscli");
  qmtest::Moto moto;
  QM_REQUIRE(moto.start(), moto.why());
  qmtest::TempDir dir;
  const std::string creds = dir / "creds";
  qmtest::write_file(creds,
                     "access_key=" + moto.access_key() + "\nsecret_key=" + moto.secret_key() + "\n",
                     0600);
  qmtest::write_file(dir / "src.bin", qmtest::random_bytes(100000, 49), 0600);
  const DiskCase disks[] = {{"full", Kind::full, 0}, {"failing", Kind::failing, 0}};
  for (const DiskCase& d : disks) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(cat(d.what, json ? ", json" : ", text"));
      qmtest::TempDir t;
      const std::string at = t / "disk";
      ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
      Disk disk(d.kind, at, d.room_kib);
      ASSERT_TRUE(disk.ok());
      const std::string journal = at + "/up.journal";
      std::vector<std::string> args = {kQuaymarten, "upload", "run", "--source", dir / "src.bin",
                                       "--endpoint", moto.endpoint(), "--region", moto.region(),
                                       "--bucket", "bucket", "--credentials-file", creds,
                                       "--ca-file", moto.ca_file(), "--journal", journal};
      if (json) args.insert(args.end(), {"--format", "json"});
      const auto r = qmtest::run(args, {}, {{"QUAYMARTEN_STATE_DIR", dir / "state"}});
      EXPECT_EQ(r.status, 6) << r.out << r.err;
      if (json) {
        EXPECT_NE(r.out.find(cat("\"status\":\"io\",")), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(cat("\"failed_file\":\"", journal, "\",\"cause\":\"", kNoSpace, "\"")),
                  std::string::npos)
            << r.out;
      } else {
        EXPECT_NE(r.out.find("upload.run status=io exit_code=6 "), std::string::npos) << r.out;
        EXPECT_EQ(r.err, cat("quaymarten: upload.run: io: could not write ", journal, ": ",
                             kNoSpace, "\n"));
      }
      const auto uploads = moto.aws({"s3api", "list-multipart-uploads", "--bucket", "bucket"});
      EXPECT_EQ(uploads.out.find("UploadId"), std::string::npos) << uploads.out;
    }
  }
}

}  // namespace
