// Version-2 foreground sessions in automatic mode over real shaped links: a whole download with
// its per-path figures, a link taken down mid-run, a phone link refused by its label, and a
// batch of eight files with one worker per link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstring>
#include <thread>

#include "common/netlab.h"
#include "common/support.h"
#include "download/foreground.h"
#include "download/result_detail.h"
#include "platform/raii.h"

namespace {

using qmtest::Netlab;

// The && chain short-circuits, so the two tool lookups run only once network namespaces are known
// to be usable. An empty path from which() counts as a missing tool.
bool lab_tools_present() {
  return qmtest::can_use_netns() && !qmtest::which("nginx").empty() &&
         !qmtest::which("tc").empty();
}

// Runs `fn` on a thread inside the lab's client namespace with a private mount namespace whose
// /sys shows that network namespace, as the session's link observation reads it.
template <class F>
std::string in_client(const Netlab& lab, F fn) {
  // Written by the thread and read after join, so it needs no lock. Empty means that fn was
  // reached, not that it succeeded; fn has to hand its results out through captured variables.
  std::string failure;
  // setns and unshare change only the calling thread, so the test's own thread stays in its
  // namespaces and nothing has to be switched back. Capturing by reference works because the
  // thread is joined before this function returns.
  std::thread t([&] {
    qm::unique_fd ns(open(lab.client_ns_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
      failure = "setns";
      return;
    }
    // The order matters. The new mount namespace starts as a copy whose mounts may still
    // propagate, so / is made a slave recursively first; otherwise detaching /sys could reach the
    // host. A fresh sysfs shows the network namespace of whoever mounts it, which is why setns
    // comes before this.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      failure = std::string("private /sys: ") + strerror(errno);
      return;
    }
    // A fatal assertion inside fn would leave only fn, so the tests copy return codes out and
    // assert on them after the join.
    fn();
  });
  t.join();
  return failure;
}

// Callers must not ask for more paths than the lab has links, since links()[i] is read for each
// one. Link order becomes path order, so index i means the same link in the config, the snapshots
// and the lab.
qm_foreground_v2_config config(const Netlab& lab, size_t paths) {
  qm_foreground_v2_config c{};
  c.schema_version = 2;
  c.timeout_ms = 300000;
  c.max_range_count = 65536;
  c.max_active_ranges = uint32_t(paths);
  c.path_count = paths;
  for (size_t i = 0; i < paths; i++) {
    snprintf(c.paths[i].interface, sizeof c.paths[i].interface, "%s", lab.links()[i].dev.c_str());
    // Both the per-path and the overall budget are set to the largest value, so that no test here
    // ends on a budget; the 4 GiB object limit is likewise far above the 56 MiB of the largest
    // file.
    c.paths[i].body_budget_bytes = UINT64_MAX;
  }
  c.max_object_bytes = 1ull << 32;
  c.body_budget_bytes = UINT64_MAX;
  return c;
}

// Fields not set here stay zero, so no expected digest is supplied; the tests compare the file
// with the lab's own hash instead.
qm_foreground_request request(const Netlab& lab, const std::string& name, const std::string& dest) {
  qm_foreground_request r{};
  snprintf(r.url, sizeof r.url, "%s", lab.url(name).c_str());
  snprintf(r.destination, sizeof r.destination, "%s", dest.c_str());
  snprintf(r.ca_file, sizeof r.ca_file, "%s", lab.ca_file().c_str());
  return r;
}

// Closes on scope exit, also on the early returns, and does so inside the client thread while its
// namespaces are still in place. A session left open would make the next open in this process
// fail.
struct Session {
  qm_foreground_v2_session* s = nullptr;
  ~Session() {
    if (s) qm_foreground_v2_close(&s);
  }
};

class NetnsForeground : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(lab_tools_present(), "root, network namespaces, nginx and tc");
    // The rates fall with the index: link 0 is the fastest and link 2 the slowest. The comparison
    // of assembled[0] with assembled[2] depends on this order.
    lab = std::make_unique<Netlab>(std::vector<std::string>{"40mbit", "20mbit", "10mbit"});
    ASSERT_TRUE(lab->ok()) << lab->error();
  }
  std::unique_ptr<Netlab> lab;
  qmtest::TempDir out;
};

// Publication counter: every snapshot the session hands out, and whether revisions only rise.
struct Published {
  int count = 0;
  uint64_t last_revision = 0;
  bool rising = true;
  // Optional hook, called after the counters are updated, through which a test can act in the
  // middle of a run.
  std::function<void(const qm_foreground_v2_snapshot&)> also;
  // A plain function pointer cannot capture, so the Published object travels as the context
  // argument of the run call and is cast back here.
  static void fn(void* c, const qm_foreground_v2_snapshot* sn) {
    auto* p = static_cast<Published*>(c);
    p->count++;
    // An equal revision also counts as not rising. The start value of 0 means that the first
    // snapshot must carry at least revision 1.
    if (sn->revision <= p->last_revision) p->rising = false;
    p->last_revision = sn->revision;
    if (p->also) p->also(*sn);
  }
};

TEST_F(NetnsForeground, AutoSessionOverThreeLinksReportsEveryPath) {
  // Long enough (about seven seconds at the links' 70 Mbit/s) that the slowest link's stream
  // is admitted and carries data even when a busy machine is slow to connect it.
  const uint64_t size = 56ull << 20;
  std::string sha = lab->make_file("obj.bin", size, 21);
  std::string dest = out / "obj.bin";
  qm_foreground_v2_snapshot snap{};
  qm_auto_snapshot figures{};
  // Starting at -1 keeps a call that was never reached distinct from one that returned 0.
  qm_result_code open_rc = -1, run_rc = -1;
  uint32_t index[3] = {};
  Published pub;
  std::string failure = in_client(*lab, [&] {
    // Interface indices belong to a network namespace, so they have to be looked up in here and
    // not on the test's own thread.
    for (int i = 0; i < 3; i++) index[i] = if_nametoindex(lab->links()[i].dev.c_str());
    auto cfg = config(*lab, 3);
    Session s;
    open_rc = qm_foreground_v2_open_auto(&cfg, nullptr, &s.s);
    if (open_rc != 0) return;
    auto req = request(*lab, "obj.bin", dest);
    run_rc = qm_foreground_v2_run(s.s, &req, nullptr, Published::fn, &pub, &snap);
    // The caller states the size and schema before asking; a mismatched size is refused.
    figures.struct_size = sizeof figures;
    figures.schema_version = 1;
    qm_foreground_v2_auto_snapshot(s.s, &figures);
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(open_rc, 0) << qm_result_detail_take();
  ASSERT_EQ(run_rc, 0) << "engine " << snap.engine_status;
  EXPECT_EQ(qmtest::sha256sum(dest), sha);
  EXPECT_EQ(snap.state, QM_FG_SUCCEEDED);
  EXPECT_EQ(snap.digest_valid, 1);
  EXPECT_EQ(qmtest::hex_lower(snap.digest, 32), sha);
  EXPECT_EQ(snap.total_bytes, size);
  EXPECT_EQ(snap.committed_bytes, size);
  EXPECT_EQ(snap.stale_path, 0);
  EXPECT_EQ(snap.path_count, 3u);
  uint64_t assembled = 0, body = 0;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(snap.generation[i], 0u);
    EXPECT_EQ(snap.interface_index[i], index[i]);
    EXPECT_GT(snap.assembled[i], 0u);  // every link carried a stream
    EXPECT_GE(snap.completed_ranges[i], 1u);
    // A link may receive more bytes than end up in the file, but never fewer than it is credited
    // with.
    EXPECT_GE(snap.body[i], snap.assembled[i]);
    assembled += snap.assembled[i];
    body += snap.body[i];
  }
  // Exact equality shows that no byte of the file is credited to two links or to none.
  EXPECT_EQ(assembled, size);
  EXPECT_EQ(snap.assembled_bytes, size);
  EXPECT_EQ(snap.body_bytes, body);
  // The fastest link carries the most.
  EXPECT_GT(snap.assembled[0], snap.assembled[2]);
  EXPECT_GE(pub.count, 3);
  EXPECT_TRUE(pub.rising);
  // The last published revision equals the returned one, so the final state is itself published
  // and nothing changes after it.
  EXPECT_EQ(pub.last_revision, snap.revision);
  EXPECT_EQ(figures.automatic_known, 1u);
  EXPECT_EQ(figures.admitted_highwater, 3u);
}

TEST_F(NetnsForeground, LinkTakenDownMidRunEndsWithAStalePathAndNoFile) {
  // At 70 Mbit/s in total, 32 MiB takes almost four seconds. The link goes down once 4 MiB are
  // assembled, which leaves about 28 MiB still to fetch.
  const uint64_t size = 32ull << 20;
  lab->make_file("obj.bin", size, 22);
  std::string dest = out / "obj.bin";
  const std::string dev = lab->links()[1].dev;
  qm_foreground_v2_snapshot snap{};
  qm_result_code open_rc = -1, run_rc = -1;
  Published pub;
  bool downed = false;
  pub.also = [&](const qm_foreground_v2_snapshot& sn) {
    // Later snapshots also exceed 4 MiB, so the flag keeps the command from running again on each
    // of them.
    if (!downed && sn.assembled_bytes > (4u << 20)) {
      downed = true;
      lab->client_run({"ip", "link", "set", dev, "down"});
    }
  };
  std::string failure = in_client(*lab, [&] {
    auto cfg = config(*lab, 3);
    Session s;
    open_rc = qm_foreground_v2_open_auto(&cfg, nullptr, &s.s);
    if (open_rc != 0) return;
    auto req = request(*lab, "obj.bin", dest);
    run_rc = qm_foreground_v2_run(s.s, &req, nullptr, Published::fn, &pub, &snap);
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(open_rc, 0) << qm_result_detail_take();
  // Checked before the outcome: a run that failed short of 4 MiB would otherwise be judged as if
  // the link had been taken down.
  ASSERT_TRUE(downed);
  EXPECT_EQ(run_rc, QM_RESULT_CONFLICT) << "engine " << snap.engine_status;
  EXPECT_EQ(snap.result, QM_RESULT_CONFLICT);
  EXPECT_EQ(snap.stale_path, 1);
  EXPECT_EQ(snap.state, QM_FG_FAILED);
  EXPECT_NE(access(dest.c_str(), F_OK), 0);
  // Nothing of the download is left beside the destination either.
  EXPECT_EQ(qmtest::run({"find", out.path(), "-mindepth", "1"}).out, "");
}

TEST_F(NetnsForeground, PhoneLabelIsRefusedUnlessCellularIsAllowed) {
  const std::string dev = lab->links()[1].dev;
  // The alias is what the session sees as the link's label, so an ordinary lab link passes for a
  // tethered phone.
  ASSERT_EQ(lab->client_run({"ip", "link", "set", dev, "alias", "iPhone USB"}).status, 0);
  qm_result_code refused = -1, allowed = -1;
  std::string detail;
  std::string failure = in_client(*lab, [&] {
    auto cfg = config(*lab, 3);
    Session s;
    refused = qm_foreground_v2_open_auto(&cfg, nullptr, &s.s);
    // Taken before the second open, so that the sentence belongs to the refusal.
    detail = qm_result_detail_take();
    // If the first open wrongly succeeded, opening again would overwrite the only pointer to that
    // session. Returning leaves allowed at -1, and the test fails on both codes.
    if (s.s) return;
    cfg.paths[1].cellular_allowed = 1;
    allowed = qm_foreground_v2_open_auto(&cfg, nullptr, &s.s);
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(refused, QM_RESULT_DENIED);
  EXPECT_EQ(detail, "--path " + dev +
                        " refused: observed mobile link; add :cellular-allowed (not :local) to "
                        "that --path to allow it");
  EXPECT_EQ(allowed, QM_RESULT_OK);
}

TEST_F(NetnsForeground, BatchOfEightFilesOverThreeLinks) {
  std::vector<std::string> shas;
  std::vector<qm_foreground_request> items;
  for (int k = 0; k < 8; k++) {
    std::string name = "b" + std::to_string(k) + ".bin";
    // Sizes run from 1,048,576 bytes for k = 0 to 1,593,015 for k = 7. As no two are equal, a file
    // written to another item's destination cannot match its hash.
    shas.push_back(lab->make_file(name, (1u << 20) + uint64_t(k) * 77777, 100 + k));
    items.push_back(request(*lab, name, out / name));
  }
  std::vector<qm_auto_snapshot> snaps(8);
  // The array is both input and output: each element needs its size and schema before the batch
  // call.
  for (auto& sn : snaps) {
    sn.struct_size = sizeof sn;
    sn.schema_version = 1;
  }
  qm_result_code open_rc = -1, run_rc = -1;
  std::string failure = in_client(*lab, [&] {
    auto cfg = config(*lab, 3);
    Session s;
    open_rc = qm_foreground_v2_open_auto(&cfg, nullptr, &s.s);
    if (open_rc != 0) return;
    run_rc = qm_foreground_v2_run_auto_batch(s.s, items.data(), items.size(), nullptr,
                                             snaps.data());
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(open_rc, 0) << qm_result_detail_take();
  EXPECT_EQ(run_rc, 0);
  uint64_t links_used[3] = {};
  for (int k = 0; k < 8; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(snaps[k].snapshot.result, 0);
    EXPECT_EQ(qmtest::sha256sum(out / ("b" + std::to_string(k) + ".bin")), shas[k]);
    // Summed over the batch because a single item may use just one link; only the totals can show
    // that all three took part.
    for (int i = 0; i < 3; i++) links_used[i] += snaps[k].snapshot.assembled[i];
  }
  // One worker per link: every link fetched some of the files.
  for (int i = 0; i < 3; i++) EXPECT_GT(links_used[i], 0u) << i;
}

}  // namespace
