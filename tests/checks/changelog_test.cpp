// The changelog parsers and the two-year limit: tables of small cases.

#include "checks/changelog.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "checks/life_cycle_limit.h"

namespace trel {
namespace {

using namespace std::chrono;

// Builds the expected instants of these tables: the civil date becomes a day count in UTC, then
// hours and minutes are added. Nothing rejects an impossible day; sys_days counts on from the
// first of the month, so Utc(2023, 2, 29) would mean 1 March 2023.
sys_seconds Utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute);
}

struct HeaderCase {
  const char* label;
  const char* line;
  // Success: the fields; failure: the whole error text.
  const char* author;
  const char* email;
  const char* version;
  // Decides which half of the test runs: nullopt marks a line that must be refused, and then only
  // the error text is compared while author, email and version stay unused.
  std::optional<sys_seconds> date;
  const char* error = "";
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderCase. A failing case is then reported by its label instead of a dump of the struct's
// bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

class ChangeTitle : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ChangeTitle, ReadsTheHeader) {
  const HeaderCase& c = GetParam();
  const Result<ChangeLogInfo> info = ParseChangeTitle(c.line);
  if (!c.date) {
    ASSERT_FALSE(info);
    // The complete message is compared, so any change of wording, quoting or spacing in the parser
    // shows up here.
    EXPECT_EQ(info.error().what(), c.error);
    return;
  }
  // This must be an ASSERT: the lines below dereference the result, which holds no value after a
  // failure.
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Author, c.author);
  EXPECT_EQ(info->Email, c.email);
  EXPECT_EQ(info->Version, c.version);
  EXPECT_EQ(info->Date, *c.date);
  // The stored date text has to be a prefix of the input line, so spacing and letter case survive
  // unchanged: "* Tue Mar  5 2024" keeps both blanks, "* tUE mAR 05 2024" its capitals.
  EXPECT_EQ(info->DateStr, std::string(c.line).substr(0, info->DateStr.size()));
  EXPECT_EQ(info->Text, "");
}

// Refused lines fall into two groups. If the line has the shape of a header but its date is bad,
// as with 30 February, the error quotes the date alone together with the parse failure. If the
// shape itself does not match, as with the year 24 or missing angle brackets, the error quotes the
// whole line. The weekday must be a known short name but is not checked against the date.
INSTANTIATE_TEST_SUITE_P(
    Headers, ChangeTitle,
    ::testing::Values(
        HeaderCase{"two-word author", "* Tue Mar 05 2024 Jane Doe <jane@example.org> - 1.0-1", "Jane Doe",
                   "jane@example.org", "1.0-1", Utc(2024, 3, 5)},
        HeaderCase{"blank before a one-digit day", "* Tue Mar  5 2024 A B <a@b.c> - 1.0-1", "A B", "a@b.c", "1.0-1",
                   Utc(2024, 3, 5)},
        HeaderCase{"one-digit day", "* Tue Mar 5 2024 A <a@b.c> - 2", "A", "a@b.c", "2", Utc(2024, 3, 5)},
        HeaderCase{"weekday that does not fit", "* Sun Mar 05 2024 A <a@b.c> - 1", "A", "a@b.c", "1",
                   Utc(2024, 3, 5)},
        HeaderCase{"any letter case", "* tUE mAR 05 2024 A <a@b.c> - 1", "A", "a@b.c", "1", Utc(2024, 3, 5)},
        HeaderCase{"no version", "* Fri Dec 31 1999 A <a@b.c>", "A", "a@b.c", "", Utc(1999, 12, 31)},
        HeaderCase{"version without hyphen", "* Fri Dec 31 1999 A <a@b.c>1.0", "A", "a@b.c", "1.0",
                   Utc(1999, 12, 31)},
        HeaderCase{"hyphen without blank", "* Fri Dec 31 1999 A <a@b.c> -1.0", "A", "a@b.c", "1.0", Utc(1999, 12, 31)},
        HeaderCase{"blanks inside the brackets", "* Fri Dec 31 1999   A  <  a@b.c > -  1.0  ", "A", "a@b.c", "1.0",
                   Utc(1999, 12, 31)},
        HeaderCase{"29 February of a leap year", "* Thu Feb 29 2024 A <a@b.c> - 1", "A", "a@b.c", "1",
                   Utc(2024, 2, 29)},
        HeaderCase{"non-ASCII author", "* Tue Mar 05 2024 张三 <z@example.cn> - 1", "张三", "z@example.cn", "1",
                   Utc(2024, 3, 5)},
        HeaderCase{"invalid UTF-8 author", "* Tue Mar 05 2024 \xff\xfe <z@x> - 1", "\xff\xfe", "z@x", "1",
                   Utc(2024, 3, 5)},
        HeaderCase{"full month name", "* Tue March 05 2024 A <a@b.c> - 1", "", "", "", std::nullopt,
                   "解析日期[* Tue March 05 2024]出错：parsing time \"* Tue March 05 2024\" as \"* Mon Jan _2 2006\": "
                   "cannot parse \"ch 05 2024\" as \" \""},
        HeaderCase{"full weekday name", "* Tuesday Mar 05 2024 A <a@b.c> - 1", "", "", "", std::nullopt,
                   "解析日期[* Tuesday Mar 05 2024]出错：parsing time \"* Tuesday Mar 05 2024\" as \"* Mon Jan _2 "
                   "2006\": cannot parse \"sday Mar 05 2024\" as \" \""},
        HeaderCase{"unknown weekday", "* Xyz Mar 05 2024 A <a@b.c>", "", "", "", std::nullopt,
                   "解析日期[* Xyz Mar 05 2024]出错：parsing time \"* Xyz Mar 05 2024\" as \"* Mon Jan _2 2006\": "
                   "cannot parse \"Xyz Mar 05 2024\" as \"Mon\""},
        HeaderCase{"blank before a two-digit day", "* Tue Mar  15 2024 A <a@b.c>", "", "", "", std::nullopt,
                   "解析日期[* Tue Mar  15 2024]出错：parsing time \"* Tue Mar  15 2024\" as \"* Mon Jan _2 2006\": "
                   "cannot parse \" 15 2024\" as \"_2\""},
        HeaderCase{"two blanks before a one-digit day", "* Tue Mar   5 2024 A <a@b.c>", "", "", "", std::nullopt,
                   "解析日期[* Tue Mar   5 2024]出错：parsing time \"* Tue Mar   5 2024\" as \"* Mon Jan _2 2006\": "
                   "cannot parse \"  5 2024\" as \"_2\""},
        HeaderCase{"30 February", "* Fri Feb 30 2024 A <a@b.c>", "", "", "", std::nullopt,
                   "解析日期[* Fri Feb 30 2024]出错：parsing time \"* Fri Feb 30 2024\": day out of range"},
        HeaderCase{"29 February of a common year", "* Wed Feb 29 2023 A <a@b.c>", "", "", "", std::nullopt,
                   "解析日期[* Wed Feb 29 2023]出错：parsing time \"* Wed Feb 29 2023\": day out of range"},
        HeaderCase{"day 0", "* Fri Mar 0 2024 A <a@b.c>", "", "", "", std::nullopt,
                   "解析日期[* Fri Mar 0 2024]出错：parsing time \"* Fri Mar 0 2024\": day out of range"},
        HeaderCase{"no angle brackets", "* Tue Mar 05 2024 A B a@b.c - 1.0-1", "", "", "", std::nullopt,
                   "匹配日志标题[* Tue Mar 05 2024 A B a@b.c - 1.0-1]失败"},
        HeaderCase{"no author", "* Tue Mar 05 2024 <a@b.c> - 1", "", "", "", std::nullopt,
                   "匹配日志标题[* Tue Mar 05 2024 <a@b.c> - 1]失败"},
        HeaderCase{"two-digit year", "* Tue Mar 05 24 A <a@b.c>", "", "", "", std::nullopt,
                   "匹配日志标题[* Tue Mar 05 24 A <a@b.c>]失败"},
        HeaderCase{"no blank after the asterisk", "*Tue Mar 05 2024 A <a@b.c>", "", "", "", std::nullopt,
                   "匹配日志标题[*Tue Mar 05 2024 A <a@b.c>]失败"}));

TEST(ChangeLogDate, DayPaddingAndRange) {
  EXPECT_EQ(ParseChangeLogDate("* Mon Jan 01 2024").value(), Utc(2024, 1, 1));
  // The year 0000 is within range, and a one-digit day may be padded with a blank instead of a
  // zero.
  EXPECT_EQ(ParseChangeLogDate("* mon jan  1 0000").value(), Utc(0, 1, 1));
  // The date has to use up the whole text: the trailing blank is refused here, and so is the 5
  // that is left of 20245 after four digits of year.
  EXPECT_FALSE(ParseChangeLogDate("* Mon Jan 01 2024 "));
  EXPECT_FALSE(ParseChangeLogDate("* Mon Jan 32 2024"));
  EXPECT_FALSE(ParseChangeLogDate("* Mon Jan 1 20245"));
  EXPECT_FALSE(ParseChangeLogDate("* Mon Ja 1 2024"));
  EXPECT_FALSE(ParseChangeLogDate(""));
}

struct SectionCase {
  const char* label;
  const char* spec;
  const char* section;
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.label; }

class Section : public ::testing::TestWithParam<SectionCase> {};

TEST_P(Section, FromChangelogToTheEnd) { EXPECT_EQ(ChangeLogSection(GetParam().spec), GetParam().section); }

// A section starts at the first line that is exactly %changelog once surrounding blanks and the
// carriage return are ignored. The result includes that line with its blanks and runs to the end
// of the spec, whatever sections follow. Without such a line it is empty.
INSTANTIATE_TEST_SUITE_P(
    Specs, Section,
    ::testing::Values(
        SectionCase{"to the end, later sections kept", "Name: a\n%changelog\n* x\n%files\n/a\n",
                    "%changelog\n* x\n%files\n/a\n"},
        SectionCase{"blanks around the line", "Name: a\n \t%changelog \r\n* x", " \t%changelog \r\n* x"},
        SectionCase{"capitals are no match", "Name: a\n%CHANGELOG\n* x\n", ""},
        SectionCase{"no changelog", "Name: a\n%files\n", ""},
        SectionCase{"text after the word is no match", "%changelog -n foo\n* x\n", ""},
        SectionCase{"the first of two", "%changelog\n* a\n%changelog\n* b", "%changelog\n* a\n%changelog\n* b"},
        SectionCase{"empty spec", "", ""}));

TEST(ChangeLogEntriesTest, WalksHeadersInOrderUpToTheLimit) {
  const std::string text =
      "%changelog\n"
      "* Tue Mar 05 2024 A <a@x> - 3\n- body line\n  * indented header\n\n"
      "* Mon Mar 04 2024 B <b@x> - 2\n"
      "* Sun Mar 03 2024 C <c@x> - 1\n";
  ChangeLogEntries all = parseChangeLogEntries(text, 0);
  // A limit of 0 means no limit: the walk goes on past the first entry and meets the header it
  // cannot parse.
  EXPECT_TRUE(all.error);
  ASSERT_EQ(all.entries.size(), 1u);  // "* indented header" does not parse and stops the walk
  // A negative limit does not stop the walk either, so both entries are read.
  all = parseChangeLogEntries("%changelog\n* Tue Mar 05 2024 A <a@x> - 3\n- x\n* Mon Mar 04 2024 B <b@x> - 2\n", -1);
  ASSERT_FALSE(all.error);
  ASSERT_EQ(all.entries.size(), 2u);
  EXPECT_EQ(all.entries[0].Version, "3");
  EXPECT_EQ(all.entries[1].Author, "B");

  // The limit stops before a later bad header is read.
  const ChangeLogEntries first = parseChangeLogEntries(text, 1);
  EXPECT_FALSE(first.error);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].Author, "A");

  const ChangeLogEntries stopped = parseChangeLogEntries(text, 3);
  ASSERT_TRUE(stopped.error);
  // The line reaches the header parser without its leading blanks, which is why an indented
  // asterisk counts as a header at all.
  EXPECT_EQ(stopped.error->what(), "匹配日志标题[* indented header]失败");
  // Entries read before the failure are returned along with the error.
  ASSERT_EQ(stopped.entries.size(), 1u);

  EXPECT_TRUE(parseChangeLogEntries("%changelog\n- no header\n", 0).entries.empty());
}

// The limit is taken in the service's local time zone.
class LocalZone {
 public:
  // Switches the process to another time zone for the lifetime of the object. The old value is
  // copied into a string first, because setenv may invalidate the pointer that getenv returned;
  // tzset makes the C library take up the change.
  explicit LocalZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the earlier state exactly. A variable that was not set is removed again, since an
  // empty TZ is not the same as none.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LifeCycleLimitTest, TwoCalendarYearsInLocalTime) {
  {
    // Each zone lives in its own block, so the first is undone before the second is installed.
    LocalZone utc("UTC");
    EXPECT_EQ(LifeCycleLimit(Utc(2025, 6, 10, 12)), Utc(2023, 6, 10, 12));
    // 29 February 2022 does not exist, so the limit moves on to 1 March and keeps the time of day.
    EXPECT_EQ(LifeCycleLimit(Utc(2024, 2, 29, 10)), Utc(2022, 3, 1, 10));
    // The day of the month is kept even when the target year is a leap year: 28 February stays the
    // 28th and does not become the last day of the month.
    EXPECT_EQ(LifeCycleLimit(Utc(2026, 2, 28, 23, 59)), Utc(2024, 2, 28, 23, 59));
    EXPECT_EQ(LifeCycleLimit(Utc(2025, 6, 10, 12) + milliseconds(250)), Utc(2023, 6, 10, 12) + milliseconds(250));
    // An entry of 2023-06-11 is newer than the limit, one of 2023-06-10 is not.
    EXPECT_GT(Utc(2023, 6, 11), LifeCycleLimit(Utc(2025, 6, 10, 12)));
    // Entries are dated at midnight while the limit here is noon, so the entry of the same day
    // already lies before it.
    EXPECT_LE(Utc(2023, 6, 10), LifeCycleLimit(Utc(2025, 6, 10, 12)));
  }
  {
    // 00:30 on 10 June in Shanghai is 16:30 UTC on 9 June.
    LocalZone shanghai("Asia/Shanghai");
    // Two years back is 00:30 on 10 June 2023 in Shanghai, which is again 16:30 UTC on the 9th
    // because the zone is eight hours ahead on both dates.
    EXPECT_EQ(LifeCycleLimit(Utc(2025, 6, 9, 16, 30)), Utc(2023, 6, 9, 16, 30));
    // 29 February local (2024-02-29 08:00 in Shanghai).
    EXPECT_EQ(LifeCycleLimit(Utc(2024, 2, 29, 0)), Utc(2022, 3, 1, 0));
  }
}

}  // namespace
}  // namespace trel
