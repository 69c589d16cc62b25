/*
 * Writes an account into a private configuration file and ties the file's life to a KojiLoginFile
 * object. Create makes a fresh directory, writes the file there and returns the owner; the
 * destructor deletes both. Ownership moves but is never copied, so one object at a time is
 * responsible for the removal.
 */
#include "koji/login_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace trel {
namespace {

std::string DoublePercent(const std::string& value) {
  std::string out;
  for (char c : value) {
    out.push_back(c);
    // A single '%' would start an interpolation in the reader: "50%" is written as "50%%".
    if (c == '%') out.push_back('%');
  }
  return out;
}

bool HasLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

Error SystemError(const std::string& what) { return Error(fmt::format("koji login file: {}: {}", what, std::strerror(errno))); }

}  // namespace

std::string KojiLoginText(const KojiAccount& account) {
  return "[koji]\nauthtype = password\nuser = " + DoublePercent(account.user) +
         "\npassword = " + DoublePercent(account.password) + "\n";
}

Result<KojiLoginFile> KojiLoginFile::Create(const KojiAccount& account) {
  if (HasLineBreak(account.user) || HasLineBreak(account.password)) {
    return Fail("koji login file: the user name or password holds a line break");
  }
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  std::string dir_template = (ec ? std::filesystem::path("/tmp") : tmp) / "trel-koji-XXXXXX";
  // mkdtemp replaces the X's in place, so dir_template holds the real name afterwards.
  if (::mkdtemp(dir_template.data()) == nullptr) return Fail(SystemError("mkdtemp " + dir_template));
  // From here on each early return destroys this object, which removes the directory and any
  // partly written file.
  KojiLoginFile file(dir_template, dir_template + "/koji.conf");

  const int fd = ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open " + file.path_));
  const std::string text = KojiLoginText(account);
  bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask made of it
  // write may take only part of the text, so done moves on until all is written; an interrupted
  // call is repeated.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok) {
    // The error is built before close, which may change errno.
    Error e = SystemError("write " + file.path_);
    ::close(fd);
    return Fail(e);
  }
  if (::close(fd) != 0) return Fail(SystemError("close " + file.path_));
  return file;
}

// Leaves the source with empty paths, so its destructor deletes nothing.
KojiLoginFile::KojiLoginFile(KojiLoginFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

KojiLoginFile& KojiLoginFile::operator=(KojiLoginFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, since its paths are overwritten next.
    Remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

KojiLoginFile::~KojiLoginFile() { Remove(); }

void KojiLoginFile::Remove() {
  // The file goes before its directory, because rmdir removes only empty ones.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

}  // namespace trel
