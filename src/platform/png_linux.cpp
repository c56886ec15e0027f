#include "platform/png.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

struct FileCloser {
  FILE* f = nullptr;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

// Says why (when the caller asks) and fails.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + strerror(errno); }

// The file that writing to path replaces: path itself, or through symbolic links the file they
// lead to, so that a link stays a link. *old holds that file's status, or st_nlink 0 when it is
// absent. False when that is neither a regular file nor absent (a device, a FIFO, a folder) or
// the links go round.
bool replaced_file(const char* path, std::string* target, struct stat* old, std::string* why) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(why, errno_text("cannot look at the file"));
      *target = p;
      *old = {};
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      *target = p;
      *old = st;
      return true;
    }
    if (!S_ISLNK(st.st_mode))
      return fail(why, S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
    char link[4096];
    const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    if (n <= 0) return fail(why, errno_text("cannot read the symbolic link"));
    link[n] = '\0';
    const size_t slash = p.rfind('/');
    p = link[0] == '/' || slash == std::string::npos ? std::string(link)
                                                      : p.substr(0, slash + 1) + link;
  }
  return fail(why, "too many symbolic links");
}

// A new file beside target, made with O_EXCL under a name nobody could have planted, so that no
// link or device at that name is ever opened; its name goes to *tmp. `mode` before the umask.
FILE* create_beside(const std::string& target, mode_t mode, std::string* tmp, std::string* why) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  for (unsigned i = 0; i < 100; ++i) {
    *tmp = target + ".tmp." + std::to_string(getpid()) + "." +
           std::to_string((static_cast<unsigned long>(ts.tv_nsec) + i * 7919ul) % 1000000ul);
    const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      FILE* f = fdopen(fd, "wb");
      if (!f) {
        fail(why, errno_text("cannot write"));
        close(fd);
        unlink(tmp->c_str());
      }
      return f;
    }
    if (errno != EEXIST) break;
  }
  fail(why, errno_text("cannot create a file beside it"));
  tmp->clear();
  return nullptr;
}

// Gives the new file the owner, group and mode of the file it replaces. Only root may give a
// file to anyone, so for another user a refused chown is no failure (the file is then theirs,
// with the old mode). The mode comes last: a chown clears the set-id bits.
bool keep_owner_and_mode(int fd, const struct stat& old, std::string* why) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && geteuid() == 0)
    return fail(why, errno_text("cannot give it the owner of the file it replaces"));
  if (fchmod(fd, old.st_mode & 07777) != 0)
    return fail(why, errno_text("cannot give it the mode of the file it replaces"));
  return true;
}

// Moves tmp over target only while target is still a regular file or absent; an absent name
// is taken without replacing whatever appeared there meanwhile.
bool move_into_place(const std::string& tmp, const std::string& target, std::string* why) {
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(why, errno_text("cannot look at the file"));
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EINVAL && errno != ENOSYS)
      return fail(why, errno_text("cannot move it into place"));
    // A file system without the no-replace rename: a hard link is just as exclusive.
    if (link(tmp.c_str(), target.c_str()) != 0)
      return fail(why, errno_text("cannot move it into place"));
    unlink(tmp.c_str());
    return true;
  }
  if (!S_ISREG(st.st_mode)) return fail(why, "it is no longer a regular file");
  if (rename(tmp.c_str(), target.c_str()) != 0)
    return fail(why, errno_text("cannot move it into place"));
  return true;
}

// libpng reports errors by longjmp. The jump lands in these frames of their own, which change
// no local between setjmp and the jump and hold nothing with a destructor: all they report is
// false.
bool encode(png_structp png, png_infop info, FILE* f, const uint8_t* pixels, uint32_t width,
            uint32_t height, size_t stride) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + size_t{y} * stride));
  png_write_end(png, info);
  return true;
}

// Rows point into *pixels; *width and *height are set only on success.
bool decode(png_structp png, png_infop info, FILE* f, uint32_t max_side,
            std::vector<uint8_t>* pixels, std::vector<png_bytep>* rows, uint32_t* width,
            uint32_t* height) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, f);
  png_set_user_limits(png, max_side, max_side);
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info);
  const uint32_t h = png_get_image_height(png, info);
  if (w < 1 || h < 1 || w > max_side || h > max_side) return false;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{w} * 4) return false;
  pixels->assign(size_t{w} * h * 4, 0);
  rows->resize(h);
  for (uint32_t y = 0; y < h; ++y) (*rows)[y] = pixels->data() + size_t{y} * w * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  *width = w;
  *height = h;
  return true;
}

}  // namespace

bool qm_png_write_rgba(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height,
                       size_t stride, std::string* why) {
  if (!path || !*path || !pixels || width == 0 || height == 0 || stride < size_t{width} * 4)
    return fail(why, "no picture or no path");
  std::string target, tmp;
  struct stat old;
  if (!replaced_file(path, &target, &old, why)) return false;
  const bool replacing = old.st_nlink != 0;
  FileCloser file;
  // A file that replaces another is private until it has that file's owner and mode.
  file.f = create_beside(target, replacing ? 0600 : 0666, &tmp, why);
  if (!file.f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && encode(png, info, file.f, pixels, width, height, stride);
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (!ok) fail(why, ferror(file.f) ? errno_text("cannot write") : "cannot encode the picture");
  if (ok && fflush(file.f) != 0) ok = fail(why, errno_text("cannot write"));
  if (ok && replacing) ok = keep_owner_and_mode(fileno(file.f), old, why);
  if (ok && fsync(fileno(file.f)) != 0) ok = fail(why, errno_text("cannot write"));
  if (fclose(file.f) != 0 && ok) ok = fail(why, errno_text("cannot write"));
  file.f = nullptr;
  if (ok) ok = move_into_place(tmp, target, why);
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool qm_png_read_rgba(const char* path, uint32_t max_side, std::vector<uint8_t>* pixels,
                      uint32_t* width, uint32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!path || !pixels || !width || !height) return false;
  pixels->clear();
  FileCloser file;
  file.f = fopen(path, "rbe");
  if (!file.f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  uint32_t w = 0, h = 0;
  std::vector<png_bytep> rows;
  const bool ok = png && info && decode(png, info, file.f, max_side, pixels, &rows, &w, &h);
  png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
  if (!ok) {
    pixels->clear();
    return false;
  }
  *width = w;
  *height = h;
  return true;
}
