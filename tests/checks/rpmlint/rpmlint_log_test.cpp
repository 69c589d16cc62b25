// ParseRpmlintLog on small reports: the header line, the summary's second ";"
// piece, the 4-line rule for the details, and reports it cannot judge.

#include "checks/rpmlint/rpmlint_log.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

// Five lines come before the "checks:" line, as in a full rpmlint 2.4 session, so the first case
// shows that text ahead of the header gets into neither the details nor the counts. The "checks:"
// line has to stay last here, since whatever a case appends counts as following the header.
const std::string kHead =
    "============================ rpmlint session starts ============================\n"
    "rpmlint: 2.4.0\n"
    "configuration:\n"
    "    /usr/lib/python3/dist-packages/rpmlint/configdefaults.toml\n"
    "rpmlintrc: [PosixPath('/tmp/trel-hook-rpmlintrc-abc')]\n"
    "checks: 26, packages: 1\n";

struct LogCase {
  // Printed as the parameter when a case fails. The generated test names carry only the position
  // in the list, so they shift when a case is inserted.
  const char* label;
  std::string report;
  // The kept lines joined by line feeds, with none after the last. A kept blank line in front
  // therefore shows up as a leading "\n".
  std::string detail;
  // The numbers stay text, as they stood in the summary. A word the summary lacks has no entry at
  // all, not a "0": the second case has no "badness".
  std::map<std::string, std::string> counts;
  // Initialisation goes by position, so a case that sets this to false must still fill in detail
  // and counts, although neither is compared then.
  bool judged = true;  // false: nothing to judge (an error)
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of LogCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.label; }

class RpmlintLogParse : public ::testing::TestWithParam<LogCase> {};

TEST_P(RpmlintLogParse, DetailAndCounts) {
  const LogCase& c = GetParam();
  testing::TempDir dir("rpmlintlog");
  const std::string path = (dir.path() / "foo-1.0-1.src.txt").string();
  testing::WriteFile(path, c.report);
  ::testing::internal::CaptureStdout();
  // The parser echoes the report to standard output. The capture keeps that out of the test's own
  // output, above all the 70,000-byte lines.
  const Result<RpmlintLog> log = ParseRpmlintLog(path);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(log.has_value(), c.judged) << (log ? "" : log.error().what());
  // Cases with nothing to judge end here, as there is no value to look into.
  if (!log) return;
  EXPECT_EQ(log->detail, c.detail);
  // Whole maps are compared, so a count too many fails just like a missing one. That is how the
  // "singular words" case shows that "1 error" adds nothing.
  EXPECT_EQ(log->counts, c.counts);
}

using Counts = std::map<std::string, std::string>;

// The details are worked out from the lines after the header. With four or more, the first and the
// last are dropped: first, second, third, summary leaves "second\nthird". With fewer, all stay,
// summary included. Counts come from the text between the first and second ";" of the last line,
// so "7 errors; 1 warnings; 8 errors" gives only warnings = 1.
INSTANTIATE_TEST_SUITE_P(
    Reports, RpmlintLogParse,
    ::testing::Values(
        LogCase{"rpmlint 2.4 report",
                kHead +
                    "\n"
                    "hello.src: W: summary-not-capitalized hi\n"
                    "hello.src: E: no-signature\n"
                    "hello.src: E: no-packager-tag\n"
                    " 1 packages and 0 specfiles checked; 2 errors, 1 warnings, 20 badness; has taken 1.1 s \n",
                "hello.src: W: summary-not-capitalized hi\nhello.src: E: no-signature\nhello.src: E: no-packager-tag",
                Counts{{"errors", "2"}, {"warnings", "1"}, {"badness", "20"}}},
        LogCase{"header, blank line and summary: fewer than 4 lines, all kept",
                "checks: 26, packages: 1\n\n 1 packages and 0 specfiles checked; 0 errors, 5 warnings; has taken 1 s\n",
                "\n 1 packages and 0 specfiles checked; 0 errors, 5 warnings; has taken 1 s",
                Counts{{"errors", "0"}, {"warnings", "5"}}},
        LogCase{"exactly 4 lines", "checks: 1, packages: 1\nfirst\nsecond\nthird\nx; 1 errors; y\n", "second\nthird",
                Counts{{"errors", "1"}}},
        LogCase{"older rpmlint with filtered", "checks: 1, packages: 1\n\nsummary; 0 errors, 2 warnings, 3 filtered, 0 badness; t\n",
                "\nsummary; 0 errors, 2 warnings, 3 filtered, 0 badness; t",
                Counts{{"errors", "0"}, {"warnings", "2"}, {"filtered", "3"}, {"badness", "0"}}},
        LogCase{"summary centred in '=' signs",
                "checks: 1, packages: 1\n\n======= 1 packages and 0 specfiles checked; 4 errors, 0 warnings, 9 badness; "
                "has taken 0.4 s =======\n",
                "\n======= 1 packages and 0 specfiles checked; 4 errors, 0 warnings, 9 badness; has taken 0.4 s =======",
                Counts{{"errors", "4"}, {"warnings", "0"}, {"badness", "9"}}},
        LogCase{"counts only from the second piece",
                "checks: 1, packages: 1\n\n7 errors; 1 warnings; 8 errors\n", "\n7 errors; 1 warnings; 8 errors",
                Counts{{"warnings", "1"}}},
        LogCase{"one ';': the piece runs to the end", "checks: 1, packages: 1\n\nsum; 3 errors\n", "\nsum; 3 errors",
                Counts{{"errors", "3"}}},
        LogCase{"a later match replaces an earlier one", "checks: 1, packages: 1\n\nx; 1 errors, 2 errors\n",
                "\nx; 1 errors, 2 errors", Counts{{"errors", "2"}}},
        LogCase{"blank between number and word", "checks: 1, packages: 1\n\nx; 12\terrors,\t3  warnings\n",
                "\nx; 12\terrors,\t3  warnings", Counts{{"errors", "12"}, {"warnings", "3"}}},
        LogCase{"singular words are not counted", "checks: 1, packages: 1\n\nx; 1 error, 1 warning\n",
                "\nx; 1 error, 1 warning", Counts{}},
        LogCase{"CR before LF dropped", "checks: 2, packages: 1\r\na\r\nb\r\nc\r\nx; 2 errors\r\n", "b\nc",
                Counts{{"errors", "2"}}},
        LogCase{"only the first header counts", "checks: 1, packages: 1\nchecks: 2, packages: 2\nmid\nlast\nx; 1 errors\n",
                "mid\nlast", Counts{{"errors", "1"}}},
        LogCase{"summary without a final line feed", "checks: 1, packages: 1\n\nx; 0 errors", "\nx; 0 errors",
                Counts{{"errors", "0"}}},
        LogCase{"a 70,000-byte line after a line that looks like a summary: nothing to judge",
                "checks: 1, packages: 1\n\nfoo.src: E: description-line-too-long 1 packages and 0 specfiles checked; "
                "0 errors, 0 warnings, 0 badness; t\n" +
                    std::string(70000, 'y') + "\n 1 packages and 0 specfiles checked; 9 errors, 0 warnings; t\n",
                "", Counts{}, false},
        LogCase{"header with trailing text", "checks: 26, packages: 1 \n\nx; 1 errors\n", "", Counts{}, false},
        LogCase{"header not at the start", "x checks: 26, packages: 1\n\nx; 1 errors\n", "", Counts{}, false},
        LogCase{"no header (an rpmlint that does not print it)", "foo.src: E: x\nx; 1 errors\n", "", Counts{}, false},
        LogCase{"nothing after the header", "checks: 1, packages: 1\n", "", Counts{}, false},
        LogCase{"last line without ';'", "checks: 1, packages: 1\n\nfoo.src: E: x\n", "", Counts{}, false},
        LogCase{"empty report", "", "", Counts{}, false},
        LogCase{"the long line hides the summary",
                "checks: 1, packages: 1\n\n" + std::string(70000, 'y') + "\nsum; 9 errors; t\n", "", Counts{}, false}));

// The echo covers lines before the header too, and the counts follow it, one "word: number" per
// line.
TEST(RpmlintLogEcho, EveryLineAndEveryCountGoToStandardOutput) {
  testing::TempDir dir("rpmlintlog");
  const std::string path = (dir.path() / "r.txt").string();
  // The carriage return after the header must not hide it from the parser, and it is missing from
  // the expected echo.
  testing::WriteFile(path, "pre\nchecks: 1, packages: 1\r\n\nx; 2 errors, 1 warnings\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ParseRpmlintLog(path));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "pre\nchecks: 1, packages: 1\n\nx; 2 errors, 1 warnings\nerrors: 2\nwarnings: 1\n");
}

TEST(RpmlintLogErrors, ReadingFailuresAreLogged) {
  testing::TempDir dir("rpmlintlog");
  testing::LogCapture log;
  const std::string missing = (dir.path() / "missing.txt").string();
  // An unreadable report gives both a returned error and a log entry.
  EXPECT_FALSE(ParseRpmlintLog(missing));
  EXPECT_TRUE(log.Contains("[error] open " + missing + ": no such file or directory")) << log.text();

  const std::string long_line = (dir.path() / "long.txt").string();
  // One byte over the limit. The line before it would pass as a summary with 1 error, so a parser
  // that merely stopped reading here would return a wrong verdict instead of failing.
  testing::WriteFile(long_line, "checks: 1, packages: 1\n\nx; 1 errors\n" + std::string(65536, 'z') + "\n");
  ::testing::internal::CaptureStdout();
  const Result<RpmlintLog> parsed = ParseRpmlintLog(long_line);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(parsed);
  // The returned error names the report and the reason, while the log entry checked below has the
  // reason alone.
  EXPECT_EQ(parsed.error().what(), "rpmlint report " + long_line +
                                       " cannot be read whole: token too long: line longer than 65535 bytes");
  EXPECT_TRUE(log.Contains("[error] 读取错误:token too long: line longer than 65535 bytes")) << log.text();

  // 65,535 bytes is still a line.
  testing::WriteFile(long_line, "checks: 1, packages: 1\n" + std::string(65535, 'z') + "\nx; 1 errors\n");
  // The log still holds the read error of the first parse, which would make the last check fail.
  log.Clear();
  ::testing::internal::CaptureStdout();
  // Only two lines follow the header, so the four-line rule drops neither and the long line comes
  // back whole.
  EXPECT_EQ(ParseRpmlintLog(long_line)->detail, std::string(65535, 'z') + "\nx; 1 errors");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(log.Contains("读取错误"));
}

}  // namespace
}  // namespace trel
