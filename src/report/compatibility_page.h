#pragma once
// The summary of a compatibility report page: each element of class
// "horizontal-item" holds a label (the text of its descendants of class
// "left") and a value (the text of its descendants of class "right").

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

struct ReportPageItem {
  std::string label;  // trimmed, one trailing "：" and then one ":" removed
  std::string value;  // trimmed
};

// What reading one page may cost (report/html_tree.h): a real report is a
// few megabytes and nests a few dozen elements deep.
inline constexpr size_t kMaxReportPageBytes = size_t{16} << 20;
inline constexpr size_t kMaxReportPageDepth = 512;

struct ReportPageLimits {
  size_t max_bytes = kMaxReportPageBytes;
  size_t max_depth = kMaxReportPageDepth;
  std::chrono::nanoseconds max_cpu = std::chrono::seconds(10);  // the parse and the reading together
  size_t max_memory = size_t{512} << 20;
};

// Every ".horizontal-item" of the page in document order, with both texts
// read as described (white space trimmed, including no-break and ideographic
// spaces). The page is parsed by the HTML5 rules (end tags a page leaves out
// are implied). Fails when the page cannot be parsed, or passes a limit: its
// size, the depth of the tree it builds, the CPU time of parsing and reading
// it, the parser's memory, or item texts longer in all than the page itself
// (nested items repeat their descendants' text).
Result<std::vector<ReportPageItem>> ReadReportPageItems(const std::string& html, const ReportPageLimits& limits = {});

}  // namespace trel
