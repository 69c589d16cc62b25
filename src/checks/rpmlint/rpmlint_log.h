#pragma once
// Reading back an rpmlint report: the lines between rpmlint's header line
// ("checks: 26, packages: 1") and the end, and the counts of its closing
// summary ("1 packages and 0 specfiles checked; 2 errors, 1 warnings,
// 20 badness; has taken 1.1 s").

#include <map>
#include <string>

#include "core/error.h"

namespace trel {

struct RpmlintLog {
  // The collected lines without the first (right after the header) and the
  // last (the summary), joined with "\n"; all of them when fewer than 4.
  std::string detail;
  // Count word ("errors", "warnings", "filtered", "badness") to the number as
  // written; a word the summary does not mention is absent.
  std::map<std::string, std::string> counts;
};

// Reads the report line by line (a line ends at LF, a CR before it is
// dropped), echoing every line and then every count ("errors: 2") to standard
// output. Everything after the first line that is exactly the header pattern
// is collected. An error when there is nothing to judge: the file cannot be
// opened or read to its end (a line over 65,535 bytes ends the reading, and
// "读取错误:" is logged), no header line, no line after it, or a last line
// without ";" (the summary's counts are its second ";" piece).
Result<RpmlintLog> ParseRpmlintLog(const std::string& path);

}  // namespace trel
