/*
 * Creates a log file under an unused name, writes a scan's report into it, and hands a log's lines
 * to a callback. CreateScanLog passes the open descriptor to a ScanLog, which owns it until
 * WriteAndClose or the destructor closes it; an fd_ of -1 means nothing is left to close.
 */
#include "checks/virus/qax_scan_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "exec/command_text.h"
#include "exec/line_splitter.h"

namespace trel {
namespace {

// More scans of one directory in one second than this are not expected.
constexpr int kMaxSuffix = 1000;

}  // namespace

ScanLog::~ScanLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status ScanLog::WriteAndClose(std::string_view text) {
  Status status = Ok();
  while (!text.empty() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Fail(fmt::format("write {}: {}", path_, ErrnoText(errno)));
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The descriptor is closed after a failed write too, but the write's error is the one kept.
  // Setting fd_ to -1 then stops the destructor from closing the same number twice.
  if (fd_ >= 0 && ::close(fd_) != 0 && status) status = Fail(fmt::format("close {}: {}", path_, ErrnoText(errno)));
  fd_ = -1;
  return status;
}

tl::expected<ScanLog, ScanLogError> CreateScanLog(const std::string& dir, std::time_t seconds) {
  const std::string first = fmt::format("{}/{}.log", dir, seconds);
  // With an empty dir the name would become "/<seconds>.log", a file in the root directory.
  if (dir.empty()) {
    return tl::unexpected(ScanLogError{first, Error(fmt::format("open {}: no unpacked tree", first))});
  }
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    const std::string path = suffix == 0 ? first : fmt::format("{}/{}-{}.log", dir, seconds, suffix);
    // O_EXCL makes the check and the creation one step, so two scans cannot get the same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return ScanLog(path, fd);
    if (errno != EEXIST) {
      return tl::unexpected(ScanLogError{path, Error(fmt::format("open {}: {}", path, ErrnoText(errno)))});
    }
  }
  return tl::unexpected(ScanLogError{first, Error(fmt::format("open {}: {}", first, ErrnoText(EEXIST)))});
}

void ForEachLogLine(std::istream& in, const std::function<bool(std::string_view)>& line) {
  bool stop = false;
  LineSplitter splitter([&](std::string_view text) {
    // One chunk can hold many lines, so the flag also silences those left in it after a refusal.
    if (!stop && !line(text)) stop = true;
  });
  // On the heap: checks run on workers with small stacks.
  std::vector<char> buf(64 * 1024);
  while (!stop && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() <= 0) break;
    if (!splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
  }
  if (!stop) splitter.Finish();
}

}  // namespace trel
