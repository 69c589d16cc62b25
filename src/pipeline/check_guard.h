#pragma once
// The recovery wrapper a check runs inside: an unexpected failure (an
// exception nothing else caught) stops here instead of ending the worker, and
// is handled by the wrapper's kind. After a normal end the wrapper does
// nothing. The wrapper writes nothing itself: it tells its caller whether the
// run ends with a recorded failure.
//
//   kRecordsFailure   log "<check> panic，reason：<reason>" at error level; the
//                     run ends failed with "执行失败" (keeping what the check
//                     already put in its result map, such as hook_details).
//   kRecordsFailureWithStack
//                     print "<check> panic，reason： <reason>", "Stack info：" and
//                     the worker thread's stack (taken where the failure is
//                     caught) to standard output; the run ends failed as above.
//   kLogOnly          log "<check> panic，reason：<reason>" at error level; the
//                     row is not written (it stays running until the time-out).
//   kStdoutOnly       print "<check> panic，reason： <reason>" to standard output;
//                     the row is not written.

#include <functional>
#include <string_view>

namespace trel {

enum class GuardKind { kRecordsFailure, kRecordsFailureWithStack, kLogOnly, kStdoutOnly };

enum class GuardOutcome {
  kEnded,            // the check ended normally
  kFailureRecorded,  // it failed: the run ends failed / 执行失败
  kFailureLogged,    // it failed: only said, the row is not written
};

// Runs `body` (the check) inside the wrapper of the given kind.
GuardOutcome RunGuarded(GuardKind kind, std::string_view check_name, const std::function<void()>& body);

}  // namespace trel
