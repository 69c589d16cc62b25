#pragma once
// What the sensitive-word scan finds: one record per match or read failure
// (ErrorInfo), grouped by file (Sensitive). The names are the scan's own;
// they live in trel::sensitive because the data layer's pattern row is also
// called Sensitive.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trel::sensitive {

inline constexpr const char* kTypeSensitive = "sensitive";
inline constexpr const char* kTypeError = "error";
inline constexpr const char* kMatchedMessage = "匹配到敏感词";

// One finding or one read failure within one file.
struct ErrorInfo {
  std::string ErrorType;  // error_type: "sensitive" or "error"
  std::string Regexp;     // regexp: source text of the pattern that matched (empty for a failure)
  std::string Mask;       // mask: the matched text, unaltered (empty for a failure)
  int64_t LineIdx = 0;    // line_idx: line number from 1 (0 for a failure)
  // line: the whole line without its end-of-line characters (empty for a
  // failure). All records of one line share one copy of it.
  std::shared_ptr<const std::string> Line;
  std::string Message;    // message: "匹配到敏感词" or the failure text

  std::string_view line() const { return Line ? std::string_view(*Line) : std::string_view(); }
  bool operator==(const ErrorInfo& o) const {
    return ErrorType == o.ErrorType && Regexp == o.Regexp && Mask == o.Mask && LineIdx == o.LineIdx &&
           line() == o.line() && Message == o.Message;
  }
};

// A read-failure record.
inline ErrorInfo ReadFailure(std::string message) {
  ErrorInfo e;
  e.ErrorType = kTypeError;
  e.Message = std::move(message);
  return e;
}

// The records of one file (only files with at least one record get one).
struct Sensitive {
  std::string FilePath;            // file_path: relative to the scanned tree (the full path when none)
  std::vector<ErrorInfo> ErrorList;  // error_list: in the order found

  bool operator==(const Sensitive&) const = default;
};

}  // namespace trel::sensitive
