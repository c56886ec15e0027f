// The signed manifest that stands in for the code signature: the reader's line rules, and the
// tree check that refuses anything the vendor did not list exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/support.h"
#include "common/update_fixture.h"
#include "update/internal.h"

namespace {

namespace fs = std::filesystem;
using qmtest::DebFiles;

// Two tests check which program trees the updater accepts. LineRules feeds text straight to
// parse_manifest, with no files or keys. UpdateManifestTree builds real trees on disk, has a test
// signer write and sign the manifest, changes one thing and then asks verify_tree for its verdict.
// The hook carries the public key of signer_, so it must exist before a tree is verified, and a
// change must come after signing to count as tampering. kHash is 64 hex digits, the digest length
// that the accepted lines share.
const std::string kHash(64, 'a');

// Most refused rows break an otherwise good line in one place, so a failure points at one rule.
// Modes pass with three octal digits or with four when the first is 0: "644" and "0755" are good,
// while "75", "00644" and "4755" are not.
TEST(UpdateManifest, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"two lines", kHash + " 0755 bin/quaymarten\n" + kHash + " 644 share/a.txt\n", true},
      {"upper-case digest", std::string(64, 'A') + " 0644 a\n", false},
      {"short digest", std::string(63, 'a') + " 0644 a\n", false},
      {"set-uid mode", kHash + " 4755 a\n", false},
      {"set-gid mode", kHash + " 2755 a\n", false},
      {"sticky mode", kHash + " 1755 a\n", false},
      {"two-digit mode", kHash + " 75 a\n", false},
      {"five-digit mode", kHash + " 00644 a\n", false},
      {"non-octal mode", kHash + " 0648 a\n", false},
      {"parent component", kHash + " 0644 ../a\n", false},
      {"inner parent", kHash + " 0644 a/../b\n", false},
      {"absolute path", kHash + " 0644 /etc/passwd\n", false},
      {"empty component", kHash + " 0644 a//b\n", false},
      {"dot component", kHash + " 0644 a/./b\n", false},
      {"trailing slash", kHash + " 0644 a/\n", false},
      {"space in path", kHash + " 0644 a b\n", false},
      {"control byte in path", kHash + " 0644 a\tb\n", false},
      {"repeated path", kHash + " 0644 a\n" + kHash + " 0755 a\n", false},
      {"no final line feed", kHash + " 0644 a", false},
      {"empty line", kHash + " 0644 a\n\n", false},
      {"empty manifest", "", false},
      {"lists the manifest", kHash + " 0644 share/quaymarten/MANIFEST\n", false},
      {"two spaces", kHash + "  0644 a\n", false},
  };
  for (const Case& c : cases) {
    // A new vector for each row keeps entries from an earlier row out of the next one, which
    // matters for the repeated path rule.
    std::vector<qm::update::manifest_entry> entries;
    EXPECT_EQ(qm::update::parse_manifest(c.text.data(), c.text.size(), &entries), c.ok) << c.name;
  }
  std::vector<qm::update::manifest_entry> entries;
  const std::string text = kHash + " 0755 bin/quaymarten\n";
  ASSERT_TRUE(qm::update::parse_manifest(text.data(), text.size(), &entries));
  ASSERT_EQ(entries.size(), 1u);
  // The mode text is read as octal, so "0755" must give 0755 (493 in decimal), and the first two
  // hex digits "aa" become the byte 0xaa.
  EXPECT_EQ(entries[0].mode, 0755u);
  EXPECT_EQ(entries[0].path, "bin/quaymarten");
  EXPECT_EQ(entries[0].sha256[0], 0xaa);
}

// Holds the keys and the hook for one test. Members are destroyed in reverse order, so hook_ goes
// before the signers and the folder that the keys were made in.
class UpdateManifestTree : public ::testing::Test {
 protected:
  // The keys come first because the hook takes signer_'s public key. A fatal failure here makes
  // gtest skip the test body. No hook is given other_'s key, so its signatures are good but
  // foreign.
  void SetUp() override {
    ASSERT_TRUE(signer_.make(dir_ / "key"));
    ASSERT_TRUE(other_.make(dir_ / "other"));
    hook_ = std::make_unique<qmtest::UpdateHook>("https://updates.test/", "", signer_.public_key());
  }
  // A signed tree at root.
  void make_tree(const std::string& root, const qmtest::TestSigner& by) {
    fs::create_directories(root + "/share/quaymarten");
    // Three different modes are listed, so the check has to compare each file with its own entry.
    // The 0600 file lets a later row widen it to 0644, a mode that is fine for another file.
    qmtest::write_tree(root, {{"bin/quaymarten", {"#!/bin/sh\n", 0755}},
                              {"share/quaymarten/readme", {"hello", 0644}},
                              {"lib/private.so", {"xyz", 0600}}});
    std::string why;
    // ASSERT_TRUE needs a function returning void and leaves only this helper; the calling test
    // carries on with the failure recorded.
    ASSERT_TRUE(by.sign_tree(root, &why)) << why;
  }

  qmtest::TempDir dir_;
  qmtest::TestSigner signer_, other_;
  std::unique_ptr<qmtest::UpdateHook> hook_;
};

// Each row gets its own freshly signed tree, and its change runs between signing and verifying. An
// empty folder is accepted, as the manifest lists files only.
TEST_F(UpdateManifestTree, Table) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as signed", [](const std::string&) {}, true},
      {"signature without line feed",
       [](const std::string& r) {
         std::string s = qmtest::read_file(r + "/share/quaymarten/MANIFEST.sig");
         // 86 characters hold the whole 64-byte signature, so cutting there drops only what
         // follows it.
         qmtest::write_file(r + "/share/quaymarten/MANIFEST.sig", s.substr(0, 86));
       },
       true},
      {"an empty folder", [](const std::string& r) { fs::create_directories(r + "/empty"); }, true},
      {"unlisted file", [](const std::string& r) { qmtest::write_file(r + "/bin/extra", "x"); },
       false},
      {"symbolic link",
       [](const std::string& r) { fs::create_symlink("/etc/passwd", r + "/bin/link"); }, false},
      {"listed file replaced by a link",
       [](const std::string& r) {
         // The link resolves to the original bytes, so a check that followed links would still
         // find the listed digest at this path.
         fs::rename(r + "/share/quaymarten/readme", r + "/readme");
         fs::create_symlink(r + "/readme", r + "/share/quaymarten/readme");
       },
       false},
      {"linked folder",
       [](const std::string& r) {
         // The target lies beside the tree, inside this row's own numbered folder, and is empty.
         // An empty real folder would pass, so being a link is what matters.
         fs::create_directories(r + "/../elsewhere");
         fs::create_directory_symlink(r + "/../elsewhere", r + "/share/more");
       },
       false},
      {"set-uid file", [](const std::string& r) { chmod((r + "/bin/quaymarten").c_str(), 04755); },
       false},
      {"mode changed", [](const std::string& r) { chmod((r + "/lib/private.so").c_str(), 0644); },
       false},
      {"content changed",
       [](const std::string& r) { qmtest::write_file(r + "/share/quaymarten/readme", "hellO"); },
       false},
      {"listed file missing", [](const std::string& r) { fs::remove(r + "/lib/private.so"); },
       false},
      {"fifo", [](const std::string& r) { mkfifo((r + "/bin/fifo").c_str(), 0644); }, false},
      {"manifest extended after signing",
       [](const std::string& r) {
         qmtest::write_file(r + "/bin/extra", "x");
         std::string m = qmtest::read_file(r + "/share/quaymarten/MANIFEST");
         // The added line carries the file's real digest, but MANIFEST.sig is left alone and
         // covers only the manifest's earlier bytes.
         m += qmtest::sha256sum(r + "/bin/extra") + " 0644 bin/extra\n";
         qmtest::write_file(r + "/share/quaymarten/MANIFEST", m);
       },
       false},
      {"no signature",
       [](const std::string& r) { fs::remove(r + "/share/quaymarten/MANIFEST.sig"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Rows get t0/quaymarten, t1/quaymarten and so on, so nothing left by one change is seen by
    // the next.
    const std::string root = dir_ / qmtest::cat("t", std::to_string(n++), "/quaymarten");
    make_tree(root, signer_);
    c.change(root);
    EXPECT_EQ(qm::update::verify_tree(root.c_str()), c.ok) << c.name;
  }
  // This tree is complete and correctly signed; only the key differs from the one in the hook.
  const std::string by_other = dir_ / "other-tree/quaymarten";
  make_tree(by_other, other_);
  EXPECT_FALSE(qm::update::verify_tree(by_other.c_str())) << "signed by another key";
  // t0 belongs to the first row, which changes nothing, so that row must stay first. The same tree
  // has already passed by its real path, which leaves the link as the only reason to refuse.
  const std::string good = dir_ / "t0/quaymarten";
  fs::create_directory_symlink(good, dir_ / "root-link");
  EXPECT_FALSE(qm::update::verify_tree((dir_ / "root-link").c_str())) << "root is a link";
  EXPECT_FALSE(qm::update::verify_tree((dir_ / "missing").c_str()));
}

}  // namespace
