#pragma once
// The summary of a compatibility report page: each element of class
// "horizontal-item" holds a label (the text of its descendants of class
// "left") and a value (the text of its descendants of class "right").

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

struct ReportPageItem {
  std::string label;  // trimmed, one trailing "：" and then one ":" removed
  std::string value;  // trimmed
};

// Deepest element nesting a page may have: the parser's time grows with the
// square of the depth, and a real report nests a few dozen deep.
inline constexpr size_t kMaxReportPageDepth = 2000;

// Every ".horizontal-item" of the page in document order, with both texts
// read as described (white space trimmed, including no-break and ideographic
// spaces). Fails when the document cannot be parsed, or nests its elements
// deeper than kMaxReportPageDepth.
Result<std::vector<ReportPageItem>> ReadReportPageItems(const std::string& html);

}  // namespace trel
