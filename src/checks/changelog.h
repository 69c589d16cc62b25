#pragma once
// A source package's changelog as its spec file records it: the spec text,
// the %changelog part of it, and the entry headers
//   * Tue Mar 05 2024 Jane Doe <jane@example.org> - 1.0-1
// read into ChangeLogInfo. Entries are in file order; by spec convention the
// first is the newest.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/hook_param.h"

namespace trel {

// Largest spec file that is read whole (bytes); no real spec comes near it.
inline constexpr size_t kMaxSpecFileBytes = 64 << 20;

// One changelog entry (JSON keys author, date, date_str, version, email, text).
struct ChangeLogInfo {
  std::string Author;                          // blanks trimmed
  std::chrono::sys_seconds Date;  // the entry's day at midnight UTC
  std::string DateStr;                         // "* Tue Mar 05 2024", as written
  std::string Version;                         // the text after the address, trimmed
  std::string Email;                           // between the angle brackets, trimmed
  std::string Text;                            // the body; left empty
};

// The whole spec file (getSpecPath); a failure reads "获取软件包信息失败："
// followed by the reason. A symbolic link, or anything but a regular file,
// is not read.
Result<std::string> GetSpecContent(const HookParam& param);

// From the first line that is exactly "%changelog" once blanks are trimmed
// (that line included) to the end of the text, lines joined with "\n"; the
// empty text when there is no such line.
std::string ChangeLogSection(std::string_view spec_text);
// ChangeLogSection of the spec file.
Result<std::string> GetChangeLogContent(const HookParam& param);

// Reads one header line. Errors: "匹配日志标题[<line>]失败" when the line does
// not have the header's form, "解析日期[<date part>]出错：<reason>" when its
// date cannot be read.
Result<ChangeLogInfo> ParseChangeTitle(std::string_view line);

// Reads the text's date part "* Www Mmm D YYYY": weekday and month as
// three-letter English abbreviations in any letter case (the weekday need not
// fit the date), the day as one or two digits (one further blank may stand
// before a one-digit day), a four-digit year; midnight UTC. In whole seconds:
// the clock's own nanoseconds cannot hold years before 1678 or after 2261,
// and four digits reach from 0000 to 9999.
Result<std::chrono::sys_seconds> ParseChangeLogDate(std::string_view date_part);

// The entries read before parsing stopped, and the error that stopped it.
struct ChangeLogEntries {
  std::vector<ChangeLogInfo> entries;
  std::optional<Error> error;
};

// The entries of a changelog text in order, at most `limit` of them (0 or
// less: all). Lines starting with "*" (blanks trimmed) are headers; the first
// header that does not parse stops the walk.
ChangeLogEntries parseChangeLogEntries(std::string_view text, int limit);

// The entries of the spec file's changelog, at most `limit` (0 or less: all).
Result<std::vector<ChangeLogInfo>> GetChangeLogInfoList(const HookParam& param, int limit);

// The first entry; "未能获取到ChangeLog信息" when there is none.
Result<ChangeLogInfo> GetChangeLogInfoLatest(const HookParam& param);

}  // namespace trel
