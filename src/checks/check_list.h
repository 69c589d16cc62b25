#pragma once
// The one list of checks a row's hook_id can name, each with its recovery
// wrapper kind (pipeline/check_guard.h), in the order the service lists them.
// The check table, the checks' declarations and the tests all come from it:
// adding a check is its file, one line here, and its tests.

// clang-format off
#define TREL_CHECK_LIST(X)                          \
  X(HookSpecFileCheck, kRecordsFailure)             \
  X(HookSpecProfilesCheck, kRecordsFailure)         \
  X(HookSpecSudoCheck, kRecordsFailure)             \
  X(HookLifeCycleCheck, kRecordsFailure)            \
  X(HookPackageBlackCheck, kRecordsFailure)         \
  X(HookPackageUrlCheck, kRecordsFailure)           \
  X(HookCheckOpenSrpmDownloadUrl, kRecordsFailure)  \
  X(HookBCTCheck, kRecordsFailure)                  \
  X(HookCheckIntegrity, kRecordsFailure)            \
  X(HookSensitiveCheck, kRecordsFailureWithStack)   \
  X(HookSourcePackageBinaryCheck, kRecordsFailure)  \
  X(HookRpmlintCheck, kRecordsFailure)              \
  X(HookFortifyCheck, kLogOnly)                     \
  X(HookQAXCodeScanCheck, kStdoutOnly)              \
  X(HookLicenseCheck, kRecordsFailure)              \
  X(HookRpmTestCheck, kLogOnly)                     \
  X(HookCompatibilityCheck, kRecordsFailure)
// clang-format on
