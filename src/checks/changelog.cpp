/*
 * Finds a package's spec file and turns its changelog headers into structured entries.
 * GetChangeLogInfoLatest asks GetChangeLogInfoList for one entry; that call fetches the text
 * through GetChangeLogContent and GetSpecContent, then has parseChangeLogEntries give each header
 * line to ParseChangeTitle, which reads the date with ParseChangeLogDate. Failures travel back up
 * as Results, and the only state kept between calls is the compiled header pattern.
 */
#include "checks/changelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "checks/spec/spec_path.h"
#include "exec/command_text.h"

namespace trel {
namespace {

// The result is a view into the argument, so the argument's text must outlive it. All-blank input
// gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// Calls `on_line` for each piece of `text` between line feeds (a text ending
// in "\n" has an empty last piece) until it returns false.
template <typename F>
void ForEachLine(std::string_view text, F&& on_line) {
  // Empty text still leads to one call, with an empty piece.
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (!on_line(text.substr(start, end == std::string_view::npos ? end : end - start))) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Opens first and then examines the descriptor, so the type and size checked belong to the file
// that is read. O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_NONBLOCK keeps
// a pipe from holding up the open. Failures after the open are gathered in a string instead of
// returned, so that every path reaches the one close.
Result<std::string> ReadRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  struct stat st;
  std::string text;
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = fmt::format("stat {}: {}", path, ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    failure = fmt::format("read {}: not a regular file", path);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxSpecFileBytes) {
    failure = fmt::format("read {}: file larger than {} bytes", path, kMaxSpecFileBytes);
  } else {
    std::array<char, 64 * 1024> buf;
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = fmt::format("read {}: {}", path, ErrnoText(errno));
        break;
      }
      if (n == 0) break;
      // The file may grow after fstat, so the limit is tested again before each append and the
      // text never exceeds it.
      if (text.size() + static_cast<size_t>(n) > kMaxSpecFileBytes) {
        failure = fmt::format("read {}: file larger than {} bytes", path, kMaxSpecFileBytes);
        break;
      }
      text.append(buf.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!failure.empty()) return Fail(failure);
  return text;
}

// Header: date part, author, address, version. \s is space, tab, CR, LF or FF.
// The pattern is all ASCII, so it is matched byte by byte: a name in any
// encoding (or none) is still a name.
const RE2& HeaderPattern() {
  // Compiled once, on first use. The first group runs through the year and is what
  // ParseChangeLogDate receives. The pattern is looser than that parser: it admits "Monday", which
  // the parser refuses because it expects a blank after three letters. The dash before the version
  // is optional, and the version may be empty.
  static const RE2 pattern(R"(^(\* [A-Za-z]{3,} [A-Za-z]{3,} +?\d{1,2} \d{4}) ([^<]+) <([^>]+)>\s*(?:-\s*)?(.*)$)",
                           [] {
                             RE2::Options options;
                             options.set_encoding(RE2::Options::EncodingLatin1);
                             options.set_log_errors(false);
                             return options;
                           }());
  return pattern;
}

constexpr std::string_view kDateLayout = "* Mon Jan _2 2006";
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The index of the three-letter name `value` starts with (any letter case).
template <size_t N>
std::optional<size_t> LookupName(std::string_view value, const std::array<std::string_view, N>& names) {
  // The three reads below need at least three characters. Only those are compared, so whatever
  // follows the name is left for the caller to judge.
  if (value.size() < 3) return std::nullopt;
  for (size_t i = 0; i < N; ++i) {
    if (Lower(value[0]) == names[i][0] && Lower(value[1]) == names[i][1] && Lower(value[2]) == names[i][2]) return i;
  }
  return std::nullopt;
}

// Reads the date part element by element; each failure names the element
// and what was left of the value, as time-parsing errors commonly read.
class DateReader {
 public:
  explicit DateReader(std::string_view value) : value_(value), rest_(value) {}

  Status Literal(std::string_view literal) {
    // Nothing is consumed on a mismatch, so the message quotes the text from the point where
    // reading stopped.
    if (rest_.substr(0, literal.size()) != literal) return CannotParse(literal);
    rest_.remove_prefix(literal.size());
    return Ok();
  }
  template <size_t N>
  Result<size_t> Name(const std::array<std::string_view, N>& names, std::string_view element) {
    const std::optional<size_t> index = LookupName(rest_, names);
    if (!index) return Fail(CannotParse(element).error());
    rest_.remove_prefix(3);
    return *index;
  }
  // One or two digits; or a blank followed by exactly one digit.
  Result<unsigned> Day() {
    // Works on a copy, so that a failure message still includes the padding blank.
    std::string_view digits = rest_;
    bool padded = false;
    if (!digits.empty() && digits[0] == ' ') {
      digits.remove_prefix(1);
      padded = true;
    }
    if (digits.empty() || !IsDigit(digits[0])) return Fail(CannotParse("_2").error());
    size_t n = 1;
    // The separating blank is already consumed here. "Jan  2" leaves " 2" and gives 2, "Jan 12"
    // leaves "12" and gives 12, and "Jan  12" leaves " 12", which is refused.
    if (digits.size() > 1 && IsDigit(digits[1])) {
      if (padded) return Fail(CannotParse("_2").error());
      n = 2;
    }
    unsigned day = 0;
    for (size_t i = 0; i < n; ++i) day = day * 10 + static_cast<unsigned>(digits[i] - '0');
    rest_ = digits.substr(n);
    return day;
  }
  Result<int> Year() {
    if (rest_.size() < 4 || !IsDigit(rest_[0]) || !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[3])) {
      return Fail(CannotParse("2006").error());
    }
    // Exactly four digits are taken; a fifth would stay in the rest and be reported by End.
    const int year = (rest_[0] - '0') * 1000 + (rest_[1] - '0') * 100 + (rest_[2] - '0') * 10 + (rest_[3] - '0');
    rest_.remove_prefix(4);
    return year;
  }
  Status End() {
    if (!rest_.empty()) return Fail(fmt::format("parsing time \"{}\": extra text: \"{}\"", value_, rest_));
    return Ok();
  }
  Error OutOfRange() const { return Error(fmt::format("parsing time \"{}\": day out of range", value_)); }

 private:
  Status CannotParse(std::string_view element) const {
    return Fail(fmt::format("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", value_, kDateLayout, rest_,
                            element));
  }

  // The whole value is kept for messages, while rest_ shrinks as elements are read. Both are views
  // into the caller's text.
  std::string_view value_;
  std::string_view rest_;
};

}  // namespace

// Each call consumes its element from the same reader, so the order of these calls is the date
// format itself. The weekday must be a known name, but it is not compared with the date. The
// result is midnight UTC of that day.
Result<std::chrono::sys_seconds> ParseChangeLogDate(std::string_view date_part) {
  DateReader r(date_part);
  if (Status s = r.Literal("* "); !s) return Fail(s.error());
  if (Result<size_t> weekday = r.Name(kWeekdays, "Mon"); !weekday) return Fail(weekday.error());
  if (Status s = r.Literal(" "); !s) return Fail(s.error());
  const Result<size_t> month = r.Name(kMonths, "Jan");
  if (!month) return Fail(month.error());
  if (Status s = r.Literal(" "); !s) return Fail(s.error());
  const Result<unsigned> day = r.Day();
  if (!day) return Fail(day.error());
  if (Status s = r.Literal(" "); !s) return Fail(s.error());
  const Result<int> year = r.Year();
  if (!year) return Fail(year.error());
  if (Status s = r.End(); !s) return Fail(s.error());
  // The name index starts at 0, so "Jan" gives 0 and becomes month 1.
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month) + 1),
                                         std::chrono::day(*day)};
  // The reader accepts any one or two digits as a day; this rejects day 0 and days such as 30
  // February, with leap years taken into account.
  if (!date.ok()) return Fail(r.OutOfRange());
  return std::chrono::sys_seconds(std::chrono::sys_days(date));
}

Result<std::string> GetSpecContent(const HookParam& param) {
  const Result<std::string> path = getSpecPath(param);
  if (!path) return Fail(Wrap("获取软件包信息失败：", path.error()));
  Result<std::string> text = ReadRegularFile(*path);
  if (!text) return Fail(Wrap("获取软件包信息失败：", text.error()));
  return text;
}

// Copies from the first line that is just "%changelog", blanks aside, to the end of the text, that
// line included. Without such a line the result is empty.
std::string ChangeLogSection(std::string_view spec_text) {
  std::string section;
  bool inside = false;
  ForEachLine(spec_text, [&](std::string_view line) {
    if (!inside && TrimBlanks(line) == "%changelog") inside = true;
    if (inside) {
      section.append(line);
      section.push_back('\n');
    }
    return true;
  });
  // Every piece got a line feed, one more than the text had between them, so the last is removed.
  // The test matters because pop_back on an empty string is undefined.
  if (!section.empty()) section.pop_back();
  return section;
}

// A spec file without a changelog gives an empty string, not a failure.
Result<std::string> GetChangeLogContent(const HookParam& param) {
  const Result<std::string> spec = GetSpecContent(param);
  if (!spec) return Fail(spec.error());
  return ChangeLogSection(*spec);
}

Result<ChangeLogInfo> ParseChangeTitle(std::string_view line) {
  std::string date_part, author, email, version;
  if (!RE2::FullMatch(line, HeaderPattern(), &date_part, &author, &email, &version)) {
    return Fail(fmt::format("匹配日志标题[{}]失败", line));
  }
  const Result<std::chrono::sys_seconds> date = ParseChangeLogDate(date_part);
  if (!date) return Fail(fmt::format("解析日期[{}]出错：{}", date_part, date.error().what()));
  ChangeLogInfo info;
  info.Author = std::string(TrimBlanks(author));
  info.Email = std::string(TrimBlanks(email));
  info.Version = std::string(TrimBlanks(version));
  info.Date = *date;
  info.DateStr = std::move(date_part);
  return info;
}

ChangeLogEntries parseChangeLogEntries(std::string_view text, int limit) {
  ChangeLogEntries out;
  ForEachLine(text, [&](std::string_view raw) {
    // A limit of 0 or less means no limit. The test comes before the line is examined, so with a
    // limit of 1 a malformed second header is never parsed and cannot cause an error.
    if (limit > 0 && out.entries.size() >= static_cast<size_t>(limit)) return false;
    const std::string_view line = TrimBlanks(raw);
    // Only a line whose first character after trimming is a star is taken for a header; others,
    // such as the "%changelog" line, are passed over.
    if (line.empty() || line[0] != '*') return true;
    Result<ChangeLogInfo> entry = ParseChangeTitle(line);
    if (!entry) {
      // Entries read before the bad header stay in the result beside the error.
      out.error = entry.error();
      return false;
    }
    out.entries.push_back(std::move(*entry));
    return true;
  });
  return out;
}

Result<std::vector<ChangeLogInfo>> GetChangeLogInfoList(const HookParam& param, int limit) {
  const Result<std::string> text = GetChangeLogContent(param);
  if (!text) return Fail(text.error());
  ChangeLogEntries parsed = parseChangeLogEntries(*text, limit);
  // Here one bad header within the limit fails the whole call, and the entries before it are
  // dropped.
  if (parsed.error) return Fail(*parsed.error);
  // A member of a local variable is not moved implicitly; without std::move the vector would be
  // copied.
  return std::move(parsed.entries);
}

Result<ChangeLogInfo> GetChangeLogInfoLatest(const HookParam& param) {
  Result<std::vector<ChangeLogInfo>> list = GetChangeLogInfoList(param, 1);
  if (!list) return Fail(list.error());
  // An empty list counts as success in GetChangeLogInfoList, so it must be caught here before
  // front() is called on it.
  if (list->empty()) return Fail("未能获取到ChangeLog信息");
  return std::move(list->front());
}

}  // namespace trel
