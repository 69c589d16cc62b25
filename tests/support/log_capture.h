#pragma once
// Captures what the service logs while a test runs.
//
//   LogCapture log;                       // installs a capturing logger at debug level
//   ... code under test ...
//   EXPECT_TRUE(log.Contains("Command completed successfully"));
//
// Each captured line is "[level] message" (level as spdlog names it: debug,
// info, warning, error, critical). The previous logger comes back when the
// capture goes out of scope.

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace trel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, one line per message.
  std::string text() const;
  bool Contains(std::string_view needle) const;
  // Number of lines that contain `needle`.
  int Count(std::string_view needle) const;
  void Clear();

  struct Buffer;

 private:
  std::shared_ptr<Buffer> buffer_;
  spdlog::logger* previous_;
};

}  // namespace trel::testing
