/*
 * Holds the process-wide logger, builds it from the settings, and converts level names, durations
 * and outside text. Logger() reads one atomic pointer, while SetLogger and the default logger's
 * creation put the owner in a list that is never emptied, so a pointer once handed out stays valid
 * after a replacement. Until a logger is installed, callers get one that writes to standard error
 * from info level up.
 */
#include "core/logger.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/log_format.h"

namespace trel {
namespace {

// Guards the kept list only; g_logger is atomic and needs no lock.
std::mutex g_keep_mutex;
// Every logger ever installed, never destroyed: a thread may still be logging
// while the process's static objects are torn down at exit.
std::vector<std::shared_ptr<spdlog::logger>>& KeptLoggers() {
  static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
  return *kept;
}

spdlog::logger* MakeDefaultLogger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("trel", sink);
  logger->set_formatter(MakeLineFormatter(false));
  logger->set_level(spdlog::level::info);
  std::lock_guard lock(g_keep_mutex);
  KeptLoggers().push_back(logger);
  return logger.get();
}

std::atomic<spdlog::logger*> g_logger{nullptr};

}  // namespace

spdlog::logger* Logger() {
  spdlog::logger* l = g_logger.load(std::memory_order_acquire);
  if (l) return l;
  static spdlog::logger* fallback = MakeDefaultLogger();
  spdlog::logger* expected = nullptr;
  // The exchange succeeds only while no logger is installed. If SetLogger ran since the load
  // above, its logger stays and the second load returns it.
  g_logger.compare_exchange_strong(expected, fallback);
  return g_logger.load(std::memory_order_acquire);
}

void SetLogger(std::shared_ptr<spdlog::logger> logger) {
  spdlog::logger* raw = logger.get();
  {
    std::lock_guard lock(g_keep_mutex);
    // The list takes ownership before the pointer is published, so no thread can load a logger
    // that is about to be destroyed.
    KeptLoggers().push_back(std::move(logger));
  }
  g_logger.store(raw, std::memory_order_release);
}

// Accepts a name in lower or upper case first, then in mixed case by lowering it, so "Warn" gives
// warn. Empty text means info. The error quotes the text as it was given.
Result<spdlog::level::level_enum> ParseLogLevel(const std::string& text) {
  static const std::pair<const char*, spdlog::level::level_enum> kLevels[] = {
      {"debug", spdlog::level::debug}, {"info", spdlog::level::info},      {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"dpanic", spdlog::level::critical}, {"panic", spdlog::level::critical},
      {"fatal", spdlog::level::critical}};
  if (text.empty()) return spdlog::level::info;
  auto match = [&](const std::string& t) -> std::optional<spdlog::level::level_enum> {
    for (const auto& [name, level] : kLevels) {
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (t == name || t == upper) return level;
    }
    return std::nullopt;
  };
  if (auto l = match(text)) return *l;
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto l = match(lowered)) return *l;
  return Fail(fmt::format("unrecognized level: \"{}\"", text));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Padding to the full width keeps leading zeros: 1050ns has the remainder 50, which becomes
  // "050", then "05", and prints as "1.05µs". A remainder of 0 gives no point at all.
  auto frac = [](uint64_t v, int digits) {
    // v holds `digits` decimal places; drop trailing zeros.
    std::string s = fmt::format("{:0{}d}", v, digits);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? std::string() : "." + s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fmt::format("{}{}µs", u / 1000, frac(u % 1000, 3));
    } else {
      out = fmt::format("{}{}ms", u / 1000000, frac(u % 1000000, 6));
    }
  } else {
    uint64_t secs = u / 1000000000ULL, rem = u % 1000000000ULL;
    const uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    std::string sec = fmt::format("{}{}s", s, frac(rem, 9));
    // Once hours are present, zero minutes and seconds are still written: 3600 seconds gives
    // "1h0m0s", and 90.5 seconds gives "1m30.5s".
    if (h > 0) {
      out = fmt::format("{}h{}m{}", h, m, sec);
    } else if (m > 0) {
      out = fmt::format("{}m{}", m, sec);
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace trel

// ---- InitLogger -------------------------------------------------------------

#include <ctime>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/rotating_file_sink.h"

namespace trel {

Status InitLogger(const LogSettings& settings, const std::string& log_dir) {
  // Parsed before anything is built, so a bad level leaves the current logger in place. The
  // message goes to standard output because the configured log does not exist yet.
  Result<spdlog::level::level_enum> level = ParseLogLevel(settings.LOG_LEVEL);
  if (!level) {
    std::cout << "unmarshal log level error, " << level.error().what() << " \n" << std::flush;
    return Fail(level.error());
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);

  RotationOptions rotation{log_dir + "/" + stamp + ".log", settings.LOG_MAX_SIZE, settings.LOG_MAX_BACKUP,
                           settings.LOG_MAX_AGE};
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<RotatingFileSink>(rotation)};
  if (settings.IS_STDOUT) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

  auto logger = std::make_shared<spdlog::logger>("trel", sinks.begin(), sinks.end());
  logger->set_formatter(MakeLineFormatter(settings.IS_STACK_TRACE));
  logger->set_level(*level);
  // Trace is the lowest level, so each record is flushed as it is written and does not wait in a
  // buffer if the process dies.
  logger->flush_on(spdlog::level::trace);
  SetLogger(std::move(logger));
  return Ok();
}

// Makes outside text fit on one line: unlike AppendContainedMessage, it writes line feeds and tabs
// as escapes too. Bytes from 0x80 up pass unchanged unless they form a C1 control, so other UTF-8
// text stays readable.
std::string LogSafe(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  for (size_t i = 0; i < outside.size(); ++i) {
    const char ch = outside[i];
    const auto c = static_cast<unsigned char>(ch);
    // C1 controls are 0xc2 followed by 0x80 to 0x9f, which the mask 0xe0 tests. The bytes c2 85
    // become "\xc2\x85", while c2 a0 is copied as it is.
    const bool c1 =
        c == 0xc2 && i + 1 < outside.size() && (static_cast<unsigned char>(outside[i + 1]) & 0xe0) == 0x80;
    if (c1) {
      out += fmt::format("\\x{:02x}\\x{:02x}", c, static_cast<unsigned char>(outside[++i]));
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace trel
