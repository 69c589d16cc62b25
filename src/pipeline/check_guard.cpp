#include "pipeline/check_guard.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/logger.h"
#include "pipeline/hook_result.h"

namespace trel {
namespace {

std::string CurrentReason() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

// One write per message, so lines of concurrent workers do not interleave.
void PrintToStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void RecordFailure(std::string_view check_name, Db& db, const HookParam& param, HookResultMap& own_result) {
  SetHookResult(own_result, "hook_result", kVerdictExecFailed);
  SetHookResult(own_result, "status", kStatusFailed);
  WriteHookResult(db, param, check_name, own_result);
}

}  // namespace

void RunGuarded(GuardKind kind, std::string_view check_name, Db& db, const HookParam& param,
                HookResultMap& own_result, const std::function<void()>& body) {
  try {
    body();
    return;
  } catch (...) {
    const std::string reason = CurrentReason();
    try {
      switch (kind) {
        case GuardKind::kNone:
        case GuardKind::kRecordsFailure:
          TLOG_ERROR("{} panic，reason：{}", check_name, reason);
          RecordFailure(check_name, db, param, own_result);
          break;
        case GuardKind::kRecordsFailureWithStack:
          PrintToStdout(fmt::format("{} panic，reason： {}\nStack info：\n{}", check_name, reason, StackTrace()));
          RecordFailure(check_name, db, param, own_result);
          break;
        case GuardKind::kLogOnly:
          TLOG_ERROR("{} panic，reason：{}", check_name, reason);
          break;
        case GuardKind::kStdoutOnly:
          PrintToStdout(fmt::format("{} panic，reason： {}\n", check_name, reason));
          break;
      }
    } catch (...) {
      // Recording the failure failed as well (for example the database is
      // gone): the worker still goes on.
      TLOG_ERROR("{} panic，reason：{}", check_name, CurrentReason());
    }
  }
}

}  // namespace trel
