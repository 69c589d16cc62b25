/*
 * Walks one directory and picks out its binary files from a single read at the start of each.
 * CheckFileIsBinary lists the whole directory, drops entries by type and name, and gives each
 * remaining path to isBinaryFile, which passes the bytes it read to IsBinaryPrefix. An error on
 * one file comes back as a Result and ends the walk with the names found so far.
 */
#include "checks/binary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "checks/source_archive.h"
#include "core/stdout_line.h"
#include "core/logger.h"
#include "exec/command_text.h"

namespace trel {
namespace {

// Files the service itself leaves beside the sources.
bool IsServiceMadeFile(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".fpr") || name.ends_with(".upd");
}

Error OpenFailure(const std::string& path, const std::string& reason) {
  TLOG_ERROR("打开文件{} 异常，错误原因为: IO error - {}", path, reason);
  return Error(reason);
}

// Closes its descriptor when it leaves scope, so the early returns of isBinaryFile need no close
// of their own. A negative value, from a failed open, is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Entry {
  std::string name;
  bool directory = false;
};

// The entries of `directory` ("." and ".." left out), sorted by name.
Result<std::vector<Entry>> ListDirectory(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return Fail(fmt::format("open {}: {}", directory, ErrnoText(errno)));
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on an error. Only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    // Some file systems report no type, so the entry's own status is read, without following a
    // link. If that fails, the entry counts as not a directory.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  // Saved first, because closedir may change errno.
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return Fail(fmt::format("readdirent {}: {}", directory, ErrnoText(listing_error)));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

bool IsBinaryPrefix(std::string_view bytes) {
  size_t text = 0;
  for (const unsigned char b : bytes) {
    if (b <= 0x06 || (b >= 0x0E && b <= 0x1F)) return true;
    if (b == 0x07 || b == 0x08 || b == 0x0B || b == 0x0C) continue;
    ++text;
  }
  // Bytes 07 08 leave the text count at 0, so they are binary; 07 41 counts one text byte and is
  // not.
  return !bytes.empty() && text == 0;
}

Result<bool> isBinaryFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(OpenFailure(path, fmt::format("lstat {}: {}", path, ErrnoText(errno))));
  }
  if (!S_ISREG(st.st_mode)) return false;
  // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a pipe after the
  // look above is neither followed nor waited on.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Fail(OpenFailure(path, fmt::format("open {}: {}", path, ErrnoText(errno))));
  // Looks at the opened descriptor, because the path may have come to name something else since
  // lstat.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  std::array<char, kBinaryProbeBytes> buf;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const std::string reason = fmt::format("read {}: {}", path, ErrnoText(errno));
    TLOG_ERROR("读取文件 {} 异常，错误原因为: IO error - {}", path, reason);
    return Fail(reason);
  }
  return IsBinaryPrefix(std::string_view(buf.data(), static_cast<size_t>(n)));
}

BinaryScan CheckFileIsBinary(const std::string& directory) {
  BinaryScan scan;
  const Result<std::vector<Entry>> entries = ListDirectory(directory);
  if (!entries) {
    PrintStdoutLine("not found: " + directory);
    scan.error = entries.error();
    return scan;
  }
  for (const Entry& entry : *entries) {
    // Names are filtered before anything is opened, so an unreadable archive or log cannot end the
    // walk.
    if (entry.directory || CheckIsTarFile(entry.name) || IsServiceMadeFile(entry.name)) continue;
    const std::string path = directory + "/" + entry.name;
    const Result<bool> binary = isBinaryFile(path);
    if (!binary) {
      PrintStdoutLine("Error reading file: " + binary.error().what());
      scan.error = binary.error();
      return scan;
    }
    if (*binary) {
      PrintStdoutLine("Binary file: " + path);
      scan.names.push_back(entry.name);
    }
  }
  return scan;
}

}  // namespace trel
