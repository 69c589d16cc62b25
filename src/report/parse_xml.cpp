/*
 * Loads the whole report into a pugixml tree, finds the one Chart that counts, then maps each of
 * its groups to a count. A report without an overview or listing gives an empty map, while a part
 * missing along the path that is read gives an error.
 */
#include "report/parse_xml.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace trel {
namespace {

// Character data right after the opening tag, up to the first child that is
// neither text nor a comment.
std::string LeadingText(const pugi::xml_node& element) {
  std::string text;
  // "High<!-- x --> risk<b/>z" gives "High risk": the comment is passed over and the element ends
  // the text.
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() != pugi::node_comment) {
      break;
    }
  }
  return text;
}

// Missing("element Chart", "the overview's IssueListing") reads "report: the overview's
// IssueListing has no element Chart".
Error Missing(std::string_view what, std::string_view where) {
  return Error(fmt::format("report: {} has no {}", where, what));
}

}  // namespace

Result<IssueCounts> ParseXml(const std::string& path) {
  // pugixml builds its tree without recursion and frees it by pages, so a
  // report of any depth is safe; its size is what must be bounded.
  struct stat st {};
  // When stat fails the size check is skipped, and load_file below reports the unreadable path.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxXmlReportBytes) {
    return Fail(fmt::format("report {}: {} bytes, larger than {} bytes", path, st.st_size, kMaxXmlReportBytes));
  }
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text nodes of white space alone, so a space standing between two
  // comments in a title is not lost.
  const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str(), options);
  if (!parsed) return Fail(fmt::format("report {}: {} at offset {}", path, parsed.description(), parsed.offset));

  const pugi::xml_node definition = doc.child("ReportDefinition");
  if (!definition) return Fail(Missing("element ReportDefinition", "the document"));

  // Stays a null handle unless an overview with a listing is found.
  pugi::xml_node chart;
  for (const pugi::xml_node& section : definition.children("ReportSection")) {
    const pugi::xml_node title = section.child("Title");
    if (!title) return Fail(Missing("element Title", "a ReportSection"));
    // An exact comparison: surrounding white space in the title makes it another section.
    if (LeadingText(title) != "Report Overview") continue;
    for (const pugi::xml_node& sub : section.children("SubSection")) {
      const pugi::xml_node listing = sub.child("IssueListing");
      if (!listing) continue;
      chart = listing.child("Chart");
      if (!chart) return Fail(Missing("element Chart", "the overview's IssueListing"));
      break;
    }
    // The first overview ends the search, even when none of its subsections held a listing.
    break;
  }

  IssueCounts counts;
  if (!chart) return counts;
  for (const pugi::xml_node& group : chart.children("GroupingSection")) {
    const pugi::xml_node title = group.child("groupTitle");
    if (!title) return Fail(Missing("element groupTitle", "a GroupingSection"));
    // Taken by position, whatever its name; the value stays text and is not checked to be a
    // number.
    const pugi::xml_attribute count = group.first_attribute();
    if (!count) return Fail(Missing("attribute", "a GroupingSection"));
    counts[LeadingText(title)] = count.value();
  }
  return counts;
}

}  // namespace trel
