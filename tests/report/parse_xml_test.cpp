// ParseXml's bounds: a report nested 100,000 deep is parsed and freed on a
// worker's stack; a report larger than the limit is refused before it is read.

#include "report/parse_xml.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

TEST(ParseXmlBounds, DeepReportIsReadOnAWorkersStackAndAHugeOneIsRefused) {
  testing::TempDir dir;
  std::string deep = "<?xml version=\"1.0\"?>\n<ReportDefinition>";
  for (int i = 0; i < 100000; ++i) deep += "<ReportSection><Title>x</Title>";
  for (int i = 0; i < 100000; ++i) deep += "</ReportSection>";
  deep += "</ReportDefinition>\n";
  testing::WriteFile(dir / "deep.xml", deep);
  testing::RunOnWorkerStack([&] {
    Result<IssueCounts> counts = ParseXml((dir / "deep.xml").string());
    ASSERT_TRUE(counts) << counts.error().what();
    EXPECT_TRUE(counts->empty());
  });

  const std::filesystem::path huge = dir / "huge.xml";
  testing::WriteFile(huge, "<ReportDefinition/>");
  std::filesystem::resize_file(huge, kMaxXmlReportBytes + 1);  // sparse: no disk used
  Result<IssueCounts> refused = ParseXml(huge.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "report " + huge.string() + ": " + std::to_string(kMaxXmlReportBytes + 1) +
                                        " bytes, larger than " + std::to_string(kMaxXmlReportBytes) + " bytes");
}

}  // namespace
}  // namespace trel
