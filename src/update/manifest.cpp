// The signed manifest that stands in for a code signature on this platform: the installation
// tree must hold exactly the files the vendor listed, with their digests and modes, and
// nothing that could run with other rights or point elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

// Decides whether an installation tree matches its signed manifest. verify_tree reads the manifest
// and its signature, checks the signature over the raw bytes, and lets parse_manifest turn them
// into entries. It indexes those entries by path and hands the index to walk, which goes down the
// tree and marks each listed file that passes. A last pass over the marks finds listed files the
// walk never met. The first failure ends the check, and its cause travels back through `why`.
constexpr const char* kManifest = "share/quaymarten/MANIFEST";
constexpr const char* kManifestSig = "share/quaymarten/MANIFEST.sig";
constexpr size_t kMaxManifest = 4 << 20;
constexpr size_t kMaxEntries = 100000;
constexpr size_t kMaxPath = 4095;
constexpr int kMaxDepth = 64;

// Upper-case hex gives -1, so a digest has just one accepted spelling.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A relative path of plain components: no empty, "." or ".." part, no leading '/'.
bool path_ok(const std::string& p) {
  if (p.empty() || p.size() > kMaxPath) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string part =
        p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "/a", "a//b" and "a/" each yield an empty part here. For "a/" the start index equals the
    // string's length, where substr returns an empty string instead of throwing.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Reads a whole small file without following a link at its last component.
bool slurp(const std::string& path, size_t limit, std::string* out) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the S_ISREG test on the open
  // descriptor then turns the pipe away.
  qm::unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit)
    return false;
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = read(fd.get(), out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file shrank after fstat; going on would leave zero bytes at the end of
    // the text.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

using listing = std::map<std::string, std::pair<const qm::update::manifest_entry*, bool>>;

// The mask drops the file type, so st_mode 0100644 prints as "0644".
std::string octal(uint32_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// False with the cause in `why` (the path below the root, then what is wrong with it).
bool refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  // The fixed false lets callers record the cause and fail in one expression, also behind `||`.
  return false;
}

bool file_matches(const std::string& path, const std::string& rel, const struct stat& st,
                  const qm::update::manifest_entry& e, std::string* why) {
  // A file others may write is no part of an installation: they could change what its users,
  // root among them, run.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return refuse(why, rel + " may be written by others than its owner (mode " +
                           octal(st.st_mode) + ")");
  // The equality test below would reject such an entry as well once the file itself has passed;
  // this one names the real cause.
  if (e.mode & (S_IWGRP | S_IWOTH))
    return refuse(why, rel + " is listed as written by others than its owner (mode " +
                           octal(e.mode) + ")");
  // Masking with 07777 keeps set-id and sticky bits in the comparison. parse_manifest admits no
  // mode above 0777, so a file with mode 01644 cannot match an entry of 0644.
  if ((st.st_mode & 07777) != e.mode)
    return refuse(why, rel + " has mode " + octal(st.st_mode) + " where the manifest says " +
                           octal(e.mode));
  qm::unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char digest[32];
  uint64_t length = 0;
  if (!fd || !qm::update::sha256_file(fd.get(), static_cast<uint64_t>(st.st_size), digest, &length))
    return refuse(why, rel + " cannot be read");
  if (memcmp(digest, e.sha256, sizeof digest) != 0)
    return refuse(why, rel + " differs from what the manifest lists");
  return true;
}

// Walks dir (rel is its path below the root) and checks every entry against the listing.
bool walk(const std::string& root, const std::string& rel, listing& files, int depth,
          std::string* why) {
  // The root is depth 0, so a folder 64 levels down is still read and one at 65 is refused. This
  // bounds the recursion and the descriptors held open, one for each level.
  if (depth > kMaxDepth) return refuse(why, rel + " lies too deep");
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  qm::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse(why, (rel.empty() ? "the installation" : rel) + " cannot be read");
  DIR* d = fdopendir(fd.get());
  if (!d) return refuse(why, (rel.empty() ? "the installation" : rel) + " cannot be read");
  // The stream owns the descriptor from here on and closedir closes it; without the release it
  // would be closed twice.
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, closedir);
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before the call.
    errno = 0;
    const dirent* ent = readdir(d);
    if (!ent) {
      ok = errno == 0 || refuse(why, (rel.empty() ? "the installation" : rel) + " cannot be read");
      break;
    }
    if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
    const std::string child = rel.empty() ? ent->d_name : rel + "/" + ent->d_name;
    const std::string full = root + "/" + child;
    struct stat st;
    // lstat describes a link itself, not its target, so links reach the last branch and are
    // refused.
    if (lstat(full.c_str(), &st) != 0) return refuse(why, child + " cannot be read");
    if (S_ISDIR(st.st_mode)) {
      ok = (!(st.st_mode & S_ISUID) || refuse(why, child + " is a set-user-id folder")) &&
           walk(root, child, files, depth + 1, why);
    } else if (S_ISREG(st.st_mode)) {
      if (child == kManifest || child == kManifestSig) continue;
      const auto it = files.find(child);
      // An entry already marked counts as unlisted too, so each manifest line can account for one
      // file only.
      if (it == files.end() || it->second.second)
        ok = refuse(why, child + " is not listed in the manifest");
      else if (st.st_mode & (S_ISUID | S_ISGID))
        ok = refuse(why, child + " is set-user-id or set-group-id");
      else
        ok = file_matches(full, child, st, *it->second.first, why);
      // verify_tree reads this mark afterwards to find listed files that are missing.
      if (ok) it->second.second = true;
    } else {
      // Links, devices, pipes and sockets have no place in an installation.
      ok = refuse(why, child + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is no regular file"));
    }
  }
  return ok;
}

}  // namespace

namespace qm::update {

bool parse_manifest(const char* data, size_t length, std::vector<manifest_entry>* out) {
  out->clear();
  std::map<std::string, bool> seen;
  size_t pos = 0;
  while (pos < length) {
    const char* nl = static_cast<const char*>(memchr(data + pos, '\n', length - pos));
    if (!nl) return false;  // every line ends with a line feed
    const std::string line(data + pos, static_cast<size_t>(nl - (data + pos)));
    pos = static_cast<size_t>(nl - data) + 1;
    // "<64 hex> <3 or 4 octal digits> <path>"
    if (line.size() < 64 + 1 + 3 + 1 + 1 || line[64] != ' ') return false;
    manifest_entry e{};
    for (size_t i = 0; i < 32; ++i) {
      const int hi = nibble(line[2 * i]), lo = nibble(line[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      e.sha256[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    size_t i = 65;
    size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '7') {
      // "755" grows as 7, 61, 493, which is 0755. A long run of digits may wrap the value, but the
      // count of digits refuses it below.
      e.mode = e.mode * 8 + static_cast<uint32_t>(line[i++] - '0');
      ++digits;
    }
    // Permission bits only: set-id and sticky bits are refused.
    if (digits < 3 || digits > 4 || i >= line.size() || line[i] != ' ' || e.mode > 0777)
      return false;
    e.path = line.substr(i + 1);
    // Refuses spaces, control characters and bytes outside ASCII. Where char is signed, bytes from
    // 0x80 up are negative and fail the first comparison; where it is unsigned, they fail the
    // second.
    for (const char ch : e.path)
      if (ch <= 0x20 || ch >= 0x7F) return false;
    if (!path_ok(e.path) || e.path == kManifest || e.path == kManifestSig) return false;
    // A path listed twice is refused, since the index in verify_tree would silently keep just the
    // first entry.
    if (!seen.emplace(e.path, true).second || out->size() >= kMaxEntries) return false;
    out->push_back(std::move(e));
  }
  // A manifest without entries is an error, not a description of an empty tree.
  return !out->empty();
}

bool verify_tree(const char* root, std::string* why) {
  if (why) why->clear();
  if (!root) return false;
  struct stat st;
  if (lstat(root, &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse(why, "its top folder is missing");
  const std::string r = root;
  std::string manifest, sig_text;
  if (!slurp(r + "/" + kManifest, kMaxManifest, &manifest) ||
      !slurp(r + "/" + kManifestSig, 128, &sig_text))
    return refuse(why, std::string(kManifest) + " or its signature is missing or no small file");
  // One closing line feed is allowed, as text files usually have; anything more goes on to
  // decode_signature.
  if (!sig_text.empty() && sig_text.back() == '\n') sig_text.pop_back();
  unsigned char sig[64];
  // The signature covers the exact bytes read, so it is checked before parsing; parse_manifest
  // then sees signed text only.
  if (!decode_signature(sig_text.data(), sig_text.size(), sig) ||
      !ed25519_verify(settings().public_key, manifest.data(), manifest.size(), sig))
    return refuse(why, std::string(kManifest) + " is not signed by the key this version trusts");
  std::vector<manifest_entry> entries;
  if (!parse_manifest(manifest.data(), manifest.size(), &entries))
    return refuse(why, std::string(kManifest) + " breaks its format");
  listing files;
  // The index holds pointers into `entries`, which must not grow, shrink or be moved while `files`
  // is in use.
  for (const manifest_entry& e : entries) files.emplace(e.path, std::make_pair(&e, false));
  if (!walk(r, "", files, 0, why)) return false;
  for (const auto& [path, entry] : files)
    if (!entry.second) return refuse(why, path + ", listed in the manifest, is missing");
  return true;
}

}  // namespace qm::update
