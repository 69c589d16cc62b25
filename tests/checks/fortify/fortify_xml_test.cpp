// ParseXml: the issue counts of the report overview, and the reports whose
// path is broken.

#include "report/parse_xml.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

// A report with the given sections inside ReportDefinition.
std::string Report(const std::string& sections) {
  // The sections are inserted as they are, so a case can pass a broken one, and cases can join
  // several sections in the order the parser should meet them.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ReportDefinition type=\"standard\">\n" + sections +
         "</ReportDefinition>\n";
}

// count is the only attribute here, which matters because the parser reads the first attribute and
// not the one with this name. Nothing is escaped.
std::string Group(const std::string& title, const std::string& count) {
  return "<GroupingSection count=\"" + count + "\"><groupTitle>" + title + "</groupTitle></GroupingSection>";
}

// The overview section with one SubSection holding an issue listing.
std::string Overview(const std::string& groups, const std::string& title = "Report Overview") {
  // The first SubSection has no IssueListing and a Refinement stands before the Chart, so the
  // parser has to look past siblings instead of taking the first child.
  return "<ReportSection enabled=\"true\"><Title>" + title +
         "</Title><SubSection><Title>Summary</Title><Text>x</Text></SubSection>"
         "<SubSection><Title>Issue Summary</Title><IssueListing limit=\"-1\"><Refinement/><Chart chartType=\"table\">" +
         groups + "</Chart></IssueListing></SubSection></ReportSection>\n";
}

// It carries a title because a section without one ahead of the overview is an error, not
// something to skip.
const std::string kOtherSection = "<ReportSection><Title>Executive Summary</Title></ReportSection>\n";

struct XmlCase {
  const char* label;
  std::string xml;
  // Counts stay text, just as the attribute held them; an empty map means a readable report with
  // nothing to count.
  IssueCounts counts;
};
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.label; }

class ParseXmlCounts : public ::testing::TestWithParam<XmlCase> {};

TEST_P(ParseXmlCounts, ReadsTheOverviewGroups) {
  testing::TempDir dir("xml");
  testing::WriteFile(dir / "r.xml", GetParam().xml);
  const Result<IssueCounts> counts = ParseXml((dir / "r.xml").string());
  // An ASSERT, because the result is dereferenced next and holds no counts when parsing failed.
  ASSERT_TRUE(counts) << counts.error().what();
  EXPECT_EQ(*counts, GetParam().counts);
}

// A title is the text before the first child element with comments left out: "Report <!-- c
// -->Overview<b/>tail" reads as "Report Overview", and blanks are not trimmed. The first section
// with that title ends the search, even when it has no listing, so later overviews add nothing and
// an untitled section after it does no harm. Within one chart a repeated title keeps its last
// value: 3 then 4 gives 4.
INSTANTIATE_TEST_SUITE_P(
    Reports, ParseXmlCounts,
    ::testing::Values(
        XmlCase{"four_groups_after_another_section",
                Report(kOtherSection + Overview(Group("Critical", "0") + Group("High", "2") + Group("Medium", "5") +
                                                Group("Low", "17"))),
                {{"Critical", "0"}, {"High", "2"}, {"Medium", "5"}, {"Low", "17"}}},
        XmlCase{"two_groups", Report(Overview(Group("High", "3") + Group("Low", "12"))), {{"High", "3"}, {"Low", "12"}}},
        XmlCase{"later_group_of_a_title_wins", Report(Overview(Group("High", "3") + Group("High", "4"))),
                {{"High", "4"}}},
        XmlCase{"first_attribute_whatever_its_name",
                Report(Overview("<GroupingSection n=\"9\" count=\"1\"><groupTitle>Low</groupTitle></GroupingSection>")),
                {{"Low", "9"}}},
        XmlCase{"titles_are_leading_text_comments_skipped",
                Report("<ReportSection><Title>Report <!-- c -->Overview<b/>tail</Title><SubSection><IssueListing>"
                       "<Chart><GroupingSection count=\"7\"><groupTitle><!--x-->Hi&amp;gh<i/>more</groupTitle>"
                       "</GroupingSection></Chart></IssueListing></SubSection></ReportSection>"),
                {{"Hi&gh", "7"}}},
        XmlCase{"title_with_blanks_is_not_the_overview", Report(Overview(Group("High", "3"), " Report Overview")), {}},
        XmlCase{"no_overview", Report(kOtherSection), {}},
        XmlCase{"overview_without_listing_stops_the_search",
                Report("<ReportSection><Title>Report Overview</Title><SubSection><Title>a</Title></SubSection>"
                       "</ReportSection>" +
                       Overview(Group("High", "3"))),
                {}},
        XmlCase{"only_the_first_overview_counts",
                Report(Overview(Group("High", "1")) + Overview(Group("Low", "2")) + "<ReportSection/>"),
                {{"High", "1"}}}));

// Marks the border with the cases above: a report without an overview, or an overview without a
// listing, is a valid empty result, but a listing without a chart, or a group lacking its title or
// attribute, is an error.
TEST(ParseXmlTest, BrokenReportsAreErrors) {
  testing::TempDir dir("xml");
  const struct {
    const char* label;
    std::string xml;
  } cases[] = {
      {"not_xml", "this is not xml <"},
      {"other_root", "<Report>" + Overview(Group("High", "1")) + "</Report>"},
      {"section_without_title_before_the_overview", Report("<ReportSection/>" + Overview(Group("High", "1")))},
      {"listing_without_chart",
       Report("<ReportSection><Title>Report Overview</Title><SubSection><IssueListing/></SubSection></ReportSection>")},
      {"group_without_title", Report(Overview("<GroupingSection count=\"1\"/>"))},
      {"group_without_attribute", Report(Overview("<GroupingSection><groupTitle>High</groupTitle></GroupingSection>"))},
  };
  for (const auto& c : cases) {
    // One file is overwritten for each case, so no case depends on what an earlier one wrote.
    testing::WriteFile(dir / "r.xml", c.xml);
    EXPECT_FALSE(ParseXml((dir / "r.xml").string())) << c.label;
  }
  // This name was never written: a file that cannot be read comes back as an error result too.
  EXPECT_FALSE(ParseXml((dir / "missing.xml").string()));
}

}  // namespace
}  // namespace trel
