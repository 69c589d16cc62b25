#pragma once
// The recovery wrapper a check runs inside: an unexpected failure (an
// exception nothing else caught) stops here instead of ending the worker, and
// is handled by the wrapper's kind. After a normal end the wrapper does
// nothing.
//
//   kRecordsFailure   log "<check> panic，reason：<reason>" at error level, set
//                     hook_result "执行失败" and status "failed" in the check's
//                     own result map (keeping what the check already put in
//                     it, such as hook_details), write it, report the write.
//   kRecordsFailureWithStack
//                     print "<check> panic，reason： <reason>", "Stack info：" and
//                     the worker thread's stack (taken where the failure is
//                     caught) to standard output, then set, write and report the
//                     map as above.
//   kLogOnly          log "<check> panic，reason：<reason>" at error level; the
//                     row is not written (it stays running until the time-out).
//   kStdoutOnly       print "<check> panic，reason： <reason>" to standard output;
//                     the row is not written.
//   kNone             a check registered without a wrapper. It must not end its
//                     worker either, so it is handled like kRecordsFailure: the
//                     failure is logged and the row becomes failed with
//                     "执行失败" (rather than staying running for two hours).

#include <functional>
#include <string_view>

#include "pipeline/hook_param.h"
#include "store/db.h"
#include "store/hook_task.h"

namespace trel {

enum class GuardKind { kNone, kRecordsFailure, kRecordsFailureWithStack, kLogOnly, kStdoutOnly };

// Runs `body` (the check) inside the wrapper of the given kind. `own_result`
// is the check's own hook result map, which the check may fill as it goes.
void RunGuarded(GuardKind kind, std::string_view check_name, Db& db, const HookParam& param,
                HookResultMap& own_result, const std::function<void()>& body);

}  // namespace trel
