#pragma once
// Splits one output stream into lines as it arrives: a line ends at LF, one CR
// directly before the LF is dropped, a last line without LF still counts. A
// line longer than kMaxLineBytes (not counting its CR/LF) fails the stream:
// nothing more is handed out and later data is only discarded.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace trel {

class LineSplitter {
 public:
  static constexpr size_t kMaxLineBytes = 65535;
  using Sink = std::function<void(std::string_view line)>;

  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  // Hands every completed line to the sink. False once the stream failed.
  bool Feed(std::string_view data);
  // End of stream: hands out the last line when it had no LF.
  bool Finish();

  bool failed() const { return failed_; }
  // Why the stream failed, for the "Output scanning error" warning.
  static constexpr std::string_view kTooLong = "token too long: line longer than 65535 bytes";

 private:
  bool Emit(std::string_view line);

  Sink sink_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace trel
