#include "platform/png.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/path_rules.h"
#include "platform/raii.h"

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

// The file that writing to path replaces, under the path rules: the folder that holds it (open)
// and its name there, which is no symbolic link. A link on the way, the last one included, is
// followed only where the kernel would follow it in a sticky folder, and nothing is made through
// a dangling link of another user, so a link planted in a shared folder never leads the write
// to someone else's file. *old holds that file's status, or st_nlink 0 when it is absent. False
// when it is neither a regular file nor absent (a device, a FIFO, a folder).
bool replaced_file(const char* path, qm_path_pinned* target, struct stat* old, std::string* why) {
  if (!qm_path_pin(path, qm_path_end::may_be_made, target, why)) return false;
  if (target->name.empty()) return fail(why, "it is a folder");
  if (fstatat(target->dir.get(), target->name.c_str(), old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(why, errno_text("cannot look at the file"));
    *old = {};
    return true;
  }
  if (S_ISREG(old->st_mode)) return true;
  return fail(why, S_ISDIR(old->st_mode) ? "it is a folder" : "it is no regular file");
}

// A new file beside the target, made with O_EXCL under a name nobody could have planted, so
// that no link or device at that name is ever opened; its name goes to *tmp. `mode` before the
// umask.
FILE* create_beside(const qm_path_pinned& target, mode_t mode, std::string* tmp, std::string* why) {
  qm::unique_fd fd = qm_path_create_temp(target.dir.get(), target.path.c_str(),
                                         "." + target.name + ".tmp.", mode, tmp, why);
  if (!fd) return nullptr;
  FILE* f = fdopen(fd.get(), "wb");
  if (!f) {
    fail(why, errno_text("cannot write"));
    unlinkat(target.dir.get(), tmp->c_str(), 0);
    return nullptr;
  }
  fd.release();
  return f;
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

// Moves tmp over the target only while the target is still a regular file or absent; an absent
// name is taken without replacing whatever appeared there meanwhile. Both names are in the
// folder that was checked.
bool move_into_place(const qm_path_pinned& target, const std::string& tmp, std::string* why) {
  const int dir = target.dir.get();
  const char* name = target.name.c_str();
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(why, errno_text("cannot look at the file"));
    if (renameat2(dir, tmp.c_str(), dir, name, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS)
      return fail(why, errno_text("cannot move it into place"));
    // A file system without the no-replace rename: a hard link is just as exclusive.
    if (linkat(dir, tmp.c_str(), dir, name, 0) != 0)
      return fail(why, errno_text("cannot move it into place"));
    unlinkat(dir, tmp.c_str(), 0);
    return true;
  }
  if (!S_ISREG(st.st_mode)) return fail(why, "it is no longer a regular file");
  if (renameat(dir, tmp.c_str(), dir, name) != 0)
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
  qm_path_pinned target;
  std::string tmp;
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
  if (ok) ok = move_into_place(target, tmp, why);
  if (!ok) unlinkat(target.dir.get(), tmp.c_str(), 0);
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
