/*
 * Runs a check's body and turns what it throws into a log or stdout line plus an outcome value.
 * The kind alone picks both the channel and the outcome; no failure is stored here.
 */
#include "pipeline/check_guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/stdout_line.h"

namespace trel {
namespace {

// Rethrows the exception being handled to reach its text, so call it only inside a catch block:
// with none active, the bare throw ends the program.
std::string CurrentReason() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The frames, one a line (no line feed after the last).
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, so a single free releases all the strings; when
  // it returns null, raw addresses are listed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
  }
  return out;
}

}  // namespace

GuardOutcome RunGuarded(GuardKind kind, std::string_view check_name, const std::function<void()>& body) {
  try {
    body();
    return GuardOutcome::kEnded;
  } catch (...) {
    const std::string reason = CurrentReason();
    const bool records = kind == GuardKind::kRecordsFailure || kind == GuardKind::kRecordsFailureWithStack;
    // Formatting or printing can throw too; swallowing that here keeps the outcome the same
    // whether or not the line got out.
    try {
      switch (kind) {
        case GuardKind::kRecordsFailure:
        case GuardKind::kLogOnly:
          TLOG_ERROR("{} panic，reason：{}", check_name, reason);
          break;
        case GuardKind::kRecordsFailureWithStack:
          PrintStdoutLine(fmt::format("{} panic，reason： {}\nStack info：\n{}", check_name, reason, StackTrace()));
          break;
        case GuardKind::kStdoutOnly:
          PrintStdoutLine(fmt::format("{} panic，reason： {}", check_name, reason));
          break;
      }
    } catch (...) {
      // Saying it failed as well: the worker still goes on.
    }
    return records ? GuardOutcome::kFailureRecorded : GuardOutcome::kFailureLogged;
  }
}

}  // namespace trel
