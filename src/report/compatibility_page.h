#pragma once
// The summary of a compatibility report page: each element of class
// "horizontal-item" holds a label (the text of its descendants of class
// "left") and a value (the text of its descendants of class "right").

#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

struct ReportPageItem {
  std::string label;  // trimmed, one trailing "：" and then one ":" removed
  std::string value;  // trimmed
};

// Every ".horizontal-item" of the page in document order, with both texts
// read as described (white space trimmed, including no-break and ideographic
// spaces). Fails only when the document cannot be parsed at all.
Result<std::vector<ReportPageItem>> ReadReportPageItems(const std::string& html);

}  // namespace trel
