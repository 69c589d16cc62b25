#pragma once
// The process-wide logger and its three message forms.
//
//   TLOG_INFO("任务 {} 已添加到步骤一队列 (优先级:{})", id, priority);   formatted form
//   TLOG_ERROR("{}", Plain("GetStatusIsOpen error,reason:", err));       plain form
//   TLOG_ERROR("{}", Line("insert failed", err));                        line form
//
// Until InitLogger runs (and in tests) lines go to standard error.

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/settings.h"

template <>
struct fmt::formatter<trel::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.what(), ctx);
  }
};

namespace trel {

// The logger every Part writes through.
spdlog::logger* Logger();
// Replaces the process-wide logger (InitLogger, tests). Old loggers stay
// alive, so a thread that is logging while the logger is replaced is safe.
void SetLogger(std::shared_ptr<spdlog::logger> logger);

// Makes the service logger from the log settings: ./logs/hook/<start>.log
// (under `log_dir`) with size rotation, optionally a copy on standard output.
// An unknown level prints "unmarshal log level error, %s \n" and returns the
// error; the caller stops start-up.
Status InitLogger(const LogSettings& settings, const std::string& log_dir);

// Parses a level name: lower or upper case, else matched again after
// lowering; empty means info.
Result<spdlog::level::level_enum> ParseLogLevel(const std::string& text);

// A value from outside (a file, package or branch name, an HTTP field) made
// safe for one log line: every control character (line feed, carriage return,
// tab, escape ...), DEL and the C1 controls (in UTF-8) are written as \n, \r,
// \t or \xNN, so no name can start a log line of its own or move a field.
// Everything else is unchanged. Program output is logged with its line breaks:
// the line layout (core/log_format.h) indents every line after a record's
// first and escapes the other control characters.
std::string LogSafe(std::string_view outside);

// Durations printed the way operators know them: 1m0s, 2h0m0s, 1.5s, 300ms.
std::string FormatDuration(std::chrono::nanoseconds d);

namespace log_detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void Append(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, Error>) {
    out.append(v.what());
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds> || std::is_same_v<T, std::chrono::seconds> ||
                       std::is_same_v<T, std::chrono::milliseconds>) {
    out.append(FormatDuration(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace log_detail

// Plain form: operands one after another, with a blank between two
// neighbours only when neither of them is text.
template <typename... A>
std::string Plain(const A&... args) {
  std::string out;
  bool first = true, prev_text = false;
  (
      [&] {
        constexpr bool is_text = log_detail::kIsText<A>;
        if (!first && !prev_text && !is_text) out.push_back(' ');
        log_detail::Append(out, args);
        first = false;
        prev_text = is_text;
      }(),
      ...);
  return out;
}

// Line form: operands separated by single blanks.
template <typename... A>
std::string Line(const A&... args) {
  std::string out;
  bool first = true;
  (
      [&] {
        if (!first) out.push_back(' ');
        log_detail::Append(out, args);
        first = false;
      }(),
      ...);
  return out;
}

}  // namespace trel

#define TLOG_AT_(level, ...) \
  ::trel::Logger()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define TLOG_DEBUG(...) TLOG_AT_(spdlog::level::debug, __VA_ARGS__)
#define TLOG_INFO(...) TLOG_AT_(spdlog::level::info, __VA_ARGS__)
#define TLOG_WARN(...) TLOG_AT_(spdlog::level::warn, __VA_ARGS__)
#define TLOG_ERROR(...) TLOG_AT_(spdlog::level::err, __VA_ARGS__)
