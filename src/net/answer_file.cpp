#include "net/answer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace trel {
namespace {

std::string RandomHex(size_t n) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n, '0');
  for (char& c : out) c = kHex[gen() % 16];
  return out;
}

}  // namespace

Result<AnswerFile> AnswerFile::Create(const std::string& dir) {
  for (int tries = 0;; ++tries) {
    const std::string path = dir + "/.answer-" + RandomHex(16) + ".part";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return AnswerFile(fd, path);
    if (errno != EEXIST || tries >= 8) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
}

AnswerFile::AnswerFile(AnswerFile&& other) noexcept
    : fd_(other.fd_), temp_path_(std::move(other.temp_path_)), size_(other.size_), write_failed_(other.write_failed_) {
  other.fd_ = -1;
  other.temp_path_.clear();
}

AnswerFile::~AnswerFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Status AnswerFile::Restart() {
  if (fd_ < 0) return Fail(fmt::format("write {}: the file is closed", temp_path_));
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    write_failed_ = true;
    return Fail(fmt::format("truncate {}: {}", temp_path_, std::strerror(errno)));
  }
  size_ = 0;
  return {};
}

Status AnswerFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(fmt::format("write {}: the file is closed", temp_path_));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed_ = true;
      return Fail(fmt::format("write {}: {}", temp_path_, std::strerror(n < 0 ? errno : EIO)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Status AnswerFile::Commit(const std::string& path) {
  if (fd_ < 0 || temp_path_.empty()) return Fail(fmt::format("write {}: the file is closed", path));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", temp_path_, std::strerror(errno)));
  // A link planted under the name is refused; rename itself never writes
  // through one, should it appear after this look.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(fmt::format("write {}: a symbolic link is in the way", path));
  }
  if (::rename(temp_path_.c_str(), path.c_str()) != 0) {
    return Fail(fmt::format("rename {} to {}: {}", temp_path_, path, std::strerror(errno)));
  }
  temp_path_.clear();
  return {};
}

}  // namespace trel
