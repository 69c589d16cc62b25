/*
 * Reads the pattern text of the live rows in one RunSql call, then compiles it with RE2 once the
 * connection has been given back. A failed read comes back as the Result's error, but the first
 * pattern RE2 rejects is thrown, so callers get the complete list or none.
 */
#include "store/sensitive.h"

#include <fmt/format.h>

#include "store/sql.h"

namespace trel {

BadPatternError::BadPatternError(std::string pattern, const std::string& reason)
    : std::runtime_error(fmt::format("error parsing regexp: {}: `{}`", reason, pattern)), pattern_(std::move(pattern)) {}

Result<std::vector<std::shared_ptr<const RE2>>> GetSensitivePatternList(Db& db) {
  auto sources = RunSql(db, [&](Sql& sql) {
    std::vector<std::string> out;
    for (const auto& r : sql.Exec("SELECT pattern FROM trel_sensitive WHERE deleted_at IS NULL")) {
      out.push_back(TextOf(r[0]));
    }
    return out;
  });
  if (!sources) return Fail(sources.error());

  RE2::Options options;
  // The thrown error already carries RE2's reason, so RE2 need not log it too.
  options.set_log_errors(false);
  std::vector<std::shared_ptr<const RE2>> patterns;
  patterns.reserve(sources->size());
  for (const std::string& source : *sources) {
    auto re = std::make_shared<const RE2>(source, options);
    if (!re->ok()) throw BadPatternError(source, re->error());
    patterns.push_back(std::move(re));
  }
  return patterns;
}

}  // namespace trel
