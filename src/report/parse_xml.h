#pragma once
// The issue counts of a static-analysis XML report: the groups of the chart
// in the "Report Overview" section.
//
//   ReportDefinition > ReportSection (Title "Report Overview") > SubSection
//     (the first one holding an IssueListing) > IssueListing > Chart >
//     GroupingSection: groupTitle -> the value of its first attribute
//
// Titles are the leading character data of an element (the text right after
// its opening tag, comments skipped). Sections before the overview are only
// looked at for their Title; nothing after the overview is read.

#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"

namespace trel {

// Group title -> issue count (text), e.g. {"High": "3", "Low": "12"}. A later
// group with the same title replaces an earlier one. Empty when the overview
// has no issue listing or there is no overview.
using IssueCounts = std::map<std::string, std::string>;

// Largest report read.
inline constexpr uint64_t kMaxXmlReportBytes = uint64_t{512} << 20;

// Errors: the file cannot be read or parsed, or is larger than
// kMaxXmlReportBytes; an element or attribute on the
// path read is missing (no ReportDefinition; a section before the overview
// without Title; an issue listing without Chart; a group without groupTitle
// or without any attribute).
Result<IssueCounts> ParseXml(const std::string& path);

}  // namespace trel
