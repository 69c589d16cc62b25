#pragma once
// The scan log files of the virus scan: each scan writes the scanner's report
// into <dir>/<seconds since 1970 UTC>.log (permission bits 0666, umask
// applies), left in place afterwards, and reads it back line by line.
//
// The file is always created new (never opened when something is already
// there, never through a symbolic link): when the name is taken (a scan of
// the same workflow that started in the same second, or a file the package
// brought along), the scan uses <seconds>-1.log, <seconds>-2.log, ... instead.

#include <ctime>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

class ScanLog {
 public:
  ScanLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~ScanLog();
  ScanLog(ScanLog&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  ScanLog(const ScanLog&) = delete;
  ScanLog& operator=(const ScanLog&) = delete;
  ScanLog& operator=(ScanLog&&) = delete;

  const std::string& path() const { return path_; }
  // Writes all of `text` and closes the file.
  Status WriteAndClose(std::string_view text);

 private:
  std::string path_;
  int fd_;
};

// The error of a failed creation names the path it tried.
struct ScanLogError {
  std::string path;
  Error error;
};

// Creates the log of a scan that starts at `seconds` in `dir`. An empty dir
// (a package that has no unpacked tree) is refused.
tl::expected<ScanLog, ScanLogError> CreateScanLog(const std::string& dir, std::time_t seconds = std::time(nullptr));

// Hands each line to `line` until it returns false. A line ends at a newline
// (a carriage return before it is dropped); a line longer than 65,535 bytes
// ends the reading.
void ForEachLogLine(std::istream& in, const std::function<bool(std::string_view)>& line);

}  // namespace trel
