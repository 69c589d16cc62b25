// The pieces of the compatibility check that need no service: the access
// key, the strict decoding of status answers, the report page reader and the
// rewriting of a report link into the service's download address.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "checks/compatibility/compatibility_key.h"
#include "checks/compatibility/compatibility_records.h"
#include "checks/compatibility/compatibility_verify.h"
#include "report/compatibility_page.h"
#include "support/small_stack.h"

namespace trel {
namespace {

using namespace std::chrono;

// Pins the process's local time zone to UTC while an object lives, so results that depend on the
// local date are the same on every machine. Changing TZ is not enough by itself: tzset() makes the
// C library read it again, both on entry and on restore.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = ::getenv("TZ");
    // The text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (tz) old_ = tz, had_ = true;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was unset from one set to an empty string, which old_ alone cannot do; the two
  // select different zones, so the destructor must restore the right one.
  bool had_ = false;
};

// The fields are read as UTC, so they equal the local date and time only while a UtcZone is alive.
system_clock::time_point At(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

TEST(CompatibilityKey, IsTheMd5OfTheLocalDateAndTheSecret) {
  // Must exist before the first key is made. In a zone eight hours ahead, 23:59:59 on 5 March
  // would already be 6 March and the second key would differ.
  UtcZone utc;
  // The first and last second of 5 March give one key, so the time of day does not enter it; just
  // after midnight the key changes.
  EXPECT_EQ(createEncKey("secret", At(2024, 3, 5, 0, 0, 0)), "a597222d31ad7ebe5850341cd3b7ca68");
  EXPECT_EQ(createEncKey("secret", At(2024, 3, 5, 23, 59, 59)), "a597222d31ad7ebe5850341cd3b7ca68");
  EXPECT_EQ(createEncKey("secret", At(2024, 3, 6, 0, 0, 1)), "34d7e7689d9e528f285a932658321af2");
  EXPECT_NE(createEncKey("other", At(2024, 3, 5, 12, 0, 0)), "a597222d31ad7ebe5850341cd3b7ca68");
}

struct DecodeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string body;
  // Otherwise a piece of the expected message, searched for anywhere in the text, so the wording
  // around it is free to differ.
  std::string error;  // empty: decodes
};

class StatusAnswerDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StatusAnswerDecoding, AcceptsTheListedTypesOnly) {
  const DecodeCase& c = GetParam();
  Result<QueryBody> got = parseTaskResult(c.body);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().what();
  } else {
    // Must be fatal: the next line reads the error, which exists only when decoding failed.
    ASSERT_FALSE(got);
    EXPECT_NE(std::string(got.error().what()).find(c.error), std::string::npos) << got.error().what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAnswerDecoding,
    ::testing::Values(
        DecodeCase{"full",
                   R"({"code":0,"msg":"ok","extra":[1],"data":{"arch":"","clear_pkg":false,"orig_repo":{"a":1},
                      "tag":["x"],"target_repo":null,"type":3,"state":"success","report":[{"arch":"x86_64",
                      "id":7,"html_report":"r.html","effect_lists":["a",null]},null]}})",
                   ""},
        DecodeCase{"nulls_keep_empty_values", R"({"code":null,"data":{"state":null,"report":null}})", ""},
        DecodeCase{"null_document", "null", ""},
        DecodeCase{"state_not_text", R"({"data":{"state":5}})", "data.state of type string"},
        DecodeCase{"code_not_integer", R"({"code":1.5})", "field code of type int"},
        DecodeCase{"code_text", R"({"code":"0"})", "field code of type int"},
        DecodeCase{"clear_pkg_not_bool", R"({"data":{"clear_pkg":"no"}})", "data.clear_pkg of type bool"},
        DecodeCase{"report_not_list", R"({"data":{"report":{}}})", "data.report of type []reportBody"},
        DecodeCase{"report_id_text", R"({"data":{"report":[{"id":"7"}]}})", "data.report.id of type int"},
        DecodeCase{"effect_not_text", R"({"data":{"report":[{"effect_lists":[1]}]}})", "effect_lists of type string"},
        DecodeCase{"data_not_object", R"({"data":[]})", "field data of type dataBody"},
        DecodeCase{"array_document", "[1,2]", "cannot unmarshal array"},
        DecodeCase{"malformed", R"({"data":{"state":"succ)", "parse_error"},
        DecodeCase{"empty_body", "", "parse_error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompatibilityReportPage, ReadsLabelsAndValuesOfEveryHorizontalItem) {
  // Five blocks, four items: the class must match as a whole word, so "card horizontal-item"
  // counts and "horizontal-items" does not. Labels and values may sit in any of several tags and
  // at different depths.
  const std::string html = R"(<html><body>
    <div class="card horizontal-item"><span class="left"> 系统架构： </span><b class="right">&nbsp;x86_64 </b></div>
    <div class="horizontal-item"><p><i class="left">操作类型:</i></p><em class="x right">add: dist-1-build</em></div>
    <div class="horizontal-item"><span class="left">仅标签</span></div>
    <div class="horizontal-items"><span class="left">不是</span><span class="right">条目</span></div>
    <div class="horizontal-item"><span class="left">多:</span><span class="right">a</span><span class="right">b</span></div>
  </body></html>)";
  Result<std::vector<ReportPageItem>> items = ReadReportPageItems(html);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  // Surrounding blanks and the closing colon, full-width or ASCII, are dropped from a label; a
  // colon inside a value, as in "add: dist-1-build", stays.
  EXPECT_EQ((*items)[0].label, "系统架构");
  EXPECT_EQ((*items)[0].value, "x86_64");
  EXPECT_EQ((*items)[1].label, "操作类型");
  EXPECT_EQ((*items)[1].value, "add: dist-1-build");
  EXPECT_EQ((*items)[2].label, "仅标签");
  // An item without a value is kept, with an empty one.
  EXPECT_EQ((*items)[2].value, "");
  EXPECT_EQ((*items)[3].label, "多");
  // Two value elements in one item are joined in page order, without a separator.
  EXPECT_EQ((*items)[3].value, "ab");

  // A page without items is an empty list, not an error.
  EXPECT_TRUE(ReadReportPageItems("not html at all <<<")->empty());
  EXPECT_TRUE(ReadReportPageItems(std::string(200000, '<') + std::string(200000, 'x'))->empty());
}

TEST(CompatibilityReportPage, RefusesPagesNestedTooDeepToParseInTime) {
  const std::string item = R"(<div class="horizontal-item"><i class="left">系统架构</i><i class="right">x</i></div>)";
  // The opened elements are never closed, so the item lands inside the innermost one and adds two
  // levels of its own.
  auto nested = [&](size_t depth, const std::string& open) {
    std::string html;
    for (size_t i = 0; i < depth; ++i) html += open;
    return html + item;
  };
  // Deep but allowed; void, self-closed and closed elements and comments do not count.
  std::string flat;
  for (int i = 0; i < 50000; ++i) flat += "<tr><td>x</td><br><img src=a><p/><!-- <div> --></tr>\n";
  // The margin of 10 leaves room for the item's div and i and for the html and body elements the
  // parser adds.
  for (const std::string& html : {nested(kMaxReportPageDepth - 10, "<span>"), flat + item}) {
    Result<std::vector<ReportPageItem>> items = ReadReportPageItems(html);
    ASSERT_TRUE(items) << items.error().what();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].value, "x");
  }
  for (const std::string& html : {nested(kMaxReportPageDepth + 1, "<span>"), nested(1000000, "<div class=a>")}) {
    Result<std::vector<ReportPageItem>> items = ReadReportPageItems(html);
    ASSERT_FALSE(items);
    EXPECT_NE(std::string(items.error().what()).find("deep"), std::string::npos);
  }
}

// What the parser builds decides, not what the tags look like: a table that
// leaves out its end tags is shallow; unknown end tags close nothing.
TEST(CompatibilityReportPage, JudgesTheNestingTheParserBuilds) {
  const std::string item = R"(<div class="horizontal-item"><i class="left">系统架构</i><i class="right">x</i></div>)";
  testing::RunOnWorkerStack([&] {
    std::string table = "<table>";
    // Counted as tags this would be 4200 levels, but a new td or tr closes the one before it, so
    // the tree stays about six deep: html, body, table, tbody, tr, td.
    for (int i = 0; i < 2100; ++i) table += "<tr><td>pkg<td>ok";
    std::string lists = "<ul>";
    for (int i = 0; i < 3000; ++i) lists += "<li>a<p>b";
    lists += "</ul><dl>";
    for (int i = 0; i < 3000; ++i) lists += "<dt>t<dd>d<p>p";
    lists += "</dl><select>";
    for (int i = 0; i < 3000; ++i) lists += "<option>o";
    lists += "</select>";
    for (const std::string& html : {table + "</table>" + item, lists + item}) {
      Result<std::vector<ReportPageItem>> items = ReadReportPageItems(html);
      ASSERT_TRUE(items) << items.error().what();
      ASSERT_EQ(items->size(), 1u);
      EXPECT_EQ((*items)[0].value, "x");
    }
    std::string div_x, unknown;
    // Start and end tags balance here, so a plain count would end at zero, yet all 30000 elements
    // stay open.
    for (int i = 0; i < 30000; ++i) div_x += "<div></x>";
    for (int i = 0; i < 30000; ++i) unknown += "<span></x>";
    for (const std::string& html : {div_x + item, unknown + item}) {
      Result<std::vector<ReportPageItem>> items = ReadReportPageItems(html);
      ASSERT_FALSE(items);
      // The limit is written out, so this text has to change together with kMaxReportPageDepth.
      EXPECT_EQ(items.error().what(), "report page: the page nests elements deeper than 512");
    }
  });
}

// Every cost of a page is bounded: its size, the parser's memory and the CPU
// time of parsing and reading it; each failure names its limit.
TEST(CompatibilityReportPage, EveryCostOfAPageIsBounded) {
  testing::RunOnWorkerStack([] {
    const std::string item = R"(<div class="horizontal-item"><i class="left">L</i><i class="right">x</i></div>)";
    EXPECT_EQ(ReadReportPageItems(item, {.max_bytes = 10}).error().what(),
              "report page: the page of " + std::to_string(item.size()) + " bytes is larger than 10 bytes");

    std::string flat;
    // About 380,000 bytes of source, well under the 1 MiB memory limit set below; it is the parsed
    // tree that passes it.
    for (int i = 0; i < 20000; ++i) flat += "<p class=a>text</p>";
    Result<std::vector<ReportPageItem>> tight = ReadReportPageItems(flat + item, {.max_memory = 1 << 20});
    ASSERT_FALSE(tight);
    EXPECT_EQ(tight.error().what(), "report page: the page needs more than 1048576 bytes of memory to parse");
    // The same page is read under the default limits, which shows that the memory limit alone
    // refused it.
    EXPECT_TRUE(ReadReportPageItems(flat + item));

    // Elements a table has not opened yet are put before it, so this chain
    // grows off the path the parser adds to: its cost (growing with the
    // square of its depth) is stopped by the CPU budget, or its depth by the
    // measure after the parse.
    std::string foster = "<table>";
    for (int i = 0; i < 30000; ++i) foster += "<div>";
    Result<std::vector<ReportPageItem>> slow = ReadReportPageItems(foster, {.max_cpu = std::chrono::milliseconds(50)});
    ASSERT_FALSE(slow);
    const std::string why = slow.error().what();
    EXPECT_TRUE(why == "report page: parsing the page took more than 50ms of CPU time" ||
                why == "report page: the page nests elements deeper than 512")
        << why;

    // Items nested in items repeat their texts; in all they may not pass
    // the page's own size (at least 1 MiB).
    std::string nested;
    // The 20,000 letters lie inside all 200 open labels, so the items would hold 4,000,000 bytes
    // of text, from a page of about 29,000. The nesting, some 400 levels, stays below the depth
    // limit, so the text limit is the one reached.
    for (int i = 0; i < 200; ++i) nested += R"(<div class="horizontal-item"><b class="left">)";
    nested += std::string(20000, 'w');
    Result<std::vector<ReportPageItem>> repeated = ReadReportPageItems(nested);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().what(), "report page: its items hold more than 1048576 bytes of text");
  });
}

// Only the last path segment of the link survives. An existing %20 is not encoded again, and plain
// text in place of a link is encoded as a file name. An empty target gives the bare files address,
// while one that cannot be parsed as a URL (an unclosed bracket, a control character) gives an
// empty string.
TEST(CompatibilityReportLink, BecomesTheServiceDownloadAddressOfTheSameFile) {
  const std::string base = "http://compat.test:9000";
  const struct {
    std::string target, url;
  } cases[] = {
      {"https://reports.example/api/hook/compatibility/5/r-x86_64.html", "http://compat.test:9000/api/v1/files/r-x86_64.html"},
      {"https://reports.example/api/hook/compatibility/5/a%20b.html", "http://compat.test:9000/api/v1/files/a%20b.html"},
      {"", "http://compat.test:9000/api/v1/files"},
      {"构建失败: no report", "http://compat.test:9000/api/v1/files/%e6%9e%84%e5%bb%ba%e5%a4%b1%e8%b4%a5:%20no%20report"},
      {"https://[::1", ""},
      {"bad\x01target", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceHtmlUrl(c.target, base), c.url) << c.target;
}

}  // namespace
}  // namespace trel
