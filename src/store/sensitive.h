#pragma once
// The sensitive-word patterns, trel_sensitive (RE2 syntax).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/error.h"
#include "store/db.h"

namespace trel {

struct Sensitive {
  uint64_t Id = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};
  std::optional<std::chrono::system_clock::time_point> DeletedAt;  // set: the row is deleted
  std::string Pattern;
  std::string CreateBy;
  std::string UpdateBy;

  static const char* TableName() { return "trel_sensitive"; }
};

// A stored pattern that does not compile. It is an unexpected failure of the
// check that asked (its recovery wrapper records the check as failed), so it
// is thrown rather than returned. what(): "error parsing regexp: <reason>: `<pattern>`".
class BadPatternError : public std::runtime_error {
 public:
  BadPatternError(std::string pattern, const std::string& reason);
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

// The compiled patterns of the rows that are not deleted, in the order the
// database returns them (pattern() gives each one's source text). A failed
// read is the error; a pattern that does not compile throws BadPatternError.
Result<std::vector<std::shared_ptr<const RE2>>> GetSensitivePatternList(Db& db);

}  // namespace trel
