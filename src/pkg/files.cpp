/*
 * Creates directory chains and copies single files, reporting failures as a Status or, for
 * CopyFile, as a log line and false. Both directory functions reject an empty path and then share
 * MakeAll, which recurses towards the root until it meets something that exists. CopyFile holds
 * its descriptors in Fd objects, so each return path closes them, and leaves moving the bytes to
 * CopyBytes.
 */
#include "pkg/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/logger.h"
#include "core/paths.h"
#include "exec/command_text.h"

namespace trel {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With only /a present, /a/b/c recurses to /a/b, then to /a, which ends the recursion; b and c are
// then made on the way back. A path that exists but is not a directory fails with ENOTDIR.
Status MakeAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR)));
  }
  // Parent first (without trailing slashes and the last element).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // The search starts at the last character that is not a trailing slash, so "a/b//" finds the
  // slash after "a" and not one at the end.
  size_t slash = path.rfind('/', end - 1);
  // No slash means a single relative element, and a slash at 0 means the parent is the root;
  // neither has a parent to make.
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (Status parent = MakeAll(path.substr(0, parent_end), mode); !parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat inside IsDirectory may overwrite errno before the message is
    // built.
    const int err = errno;
    // Made meanwhile by someone else, or "a/b/." style names.
    if (IsDirectory(path)) return Ok();
    return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(err)));
  }
  return Ok();
}

// Owns one descriptor and closes it on destruction. Copying is deleted because two owners would
// close the same number twice. A negative value stands for a failed open and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies everything from `in` to `out`; on failure the reason.
Status CopyBytes(int in, int out, const std::string& source, const std::string& target) {
  // In-kernel copy first; plain reads and writes where it is not supported.
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions, so repeated calls
    // carry on where the last one stopped, and so does the read and write loop below if it has to
    // take over.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return Ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
        errno == EISDIR)
      break;
    return Fail(fmt::format("copy {}: {}", target, ErrnoText(errno)));
  }
  std::vector<char> buf(1 << 18);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", source, ErrnoText(errno)));
    }
    // A write may accept fewer bytes than asked, so the rest is sent from `done` until the whole
    // block is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("write {}: {}", target, ErrnoText(errno)));
      }
      done += w;
    }
  }
}

}  // namespace

Status CreateDir(const std::string& path) {
  if (path.empty()) return Fail(fmt::format("{} 目录路径不存在", path));
  return MakeAll(path, 0777);
}

Status MakeDirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail(std::string("mkdir : no such file or directory"));
  return MakeAll(path, static_cast<mode_t>(mode));
}

bool CopyFile(const std::string& source, const std::string& dir, const std::string& name) {
  // The source is opened before the target is touched, so a missing source does not create or
  // truncate anything.
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    TLOG_ERROR("{} 文件打开失败，错误原因为：{}", LogSafe(source), LogSafe(fmt::format("open {}: {}", source, ErrnoText(errno))));
    return false;
  }
  std::string target = dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const std::string base = LastPathElement(name);
  if (!target.empty() && target != "/") target.push_back('/');
  target += base;
  // Copying a file onto itself would truncate it to nothing: it already
  // holds the source's bytes.
  struct stat src_st, dst_st;
  // Device and inode together identify a file, so this also catches a target that is a hard or
  // symbolic link to the source. It must run before the open below, whose O_TRUNC empties the
  // file.
  if (!base.empty() && fstat(in.get(), &src_st) == 0 && stat(target.c_str(), &dst_st) == 0 &&
      src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
    return true;
  }
  // An empty base name would make the target the directory itself. The comma expression sets errno
  // for the log line and yields -1, so this case takes the same failure path as a refused open.
  Fd out(base.empty() ? (errno = EINVAL, -1) : open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    TLOG_ERROR("{} 文件创建失败, 错误原因为：{}", LogSafe(target), LogSafe(fmt::format("open {}: {}", target, ErrnoText(errno))));
    return false;
  }
  if (Status copied = CopyBytes(in.get(), out.get(), source, target); !copied) {
    TLOG_ERROR("{} 文件写入数据失败, 错误原因为：{}", LogSafe(target), LogSafe(copied.error().what()));
    return false;
  }
  return true;
}

}  // namespace trel
