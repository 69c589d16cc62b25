#pragma once
// A finished row as the checks' tests compare it: hook_result, status and
// hook_details, printed readably when an expectation fails.

#include <ostream>
#include <string>

namespace trel::testing {

struct Verdict {
  std::string result, status, details;
  bool operator==(const Verdict&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "{" << v.result << ", " << v.status << ", \"" << v.details << "\"}";
}

}  // namespace trel::testing
