#pragma once
// Captures what the service logs while a test runs.
//
//   LogCapture log;                       // installs a capturing logger at debug level
//   ... code under test ...
//   EXPECT_TRUE(log.Contains("Command completed successfully"));
//
// Each captured line is "[level] message" (level as spdlog names it: debug,
// info, warning, error, critical), or with LogCapture::kServiceLayout the
// records exactly as the service's log file gets them (core/log_format.h).
// The previous logger comes back when the capture goes out of scope.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace trel::testing {

// A record an outside text tries to forge: a line feed, then a whole line in
// the service's layout. Logged inside a message it must stay part of that
// message's record (no record may start with its date).
inline constexpr const char* kForgedRecord =
    "\n1999-01-01 00:00:00.000\tINFO\tpipeline/deliver.cpp:25\tcheck done: row 1 check HookRpmlintCheck result "
    "PASSED-FORGED";
inline constexpr const char* kForgedRecordStart = "1999-01-01";

class LogCapture {
 public:
  enum Layout { kLevelAndMessage, kServiceLayout };
  explicit LogCapture(Layout layout = kLevelAndMessage);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, one line per message.
  std::string text() const;
  bool Contains(std::string_view needle) const;
  // Number of lines that contain `needle`.
  int Count(std::string_view needle) const;
  void Clear();
  // kServiceLayout: the records, each with its continuation lines (a line
  // that does not start with a record's date and time belongs to the record
  // above it).
  std::vector<std::string> Records() const;

  struct Buffer;

 private:
  std::shared_ptr<Buffer> buffer_;
  spdlog::logger* previous_;
};

}  // namespace trel::testing
