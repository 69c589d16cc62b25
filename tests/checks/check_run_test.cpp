// One check run inside its recovery wrapper, as the check table runs it: what
// the run ends with for each wrapper kind, without a database (the dispatch
// writes the result; its tests are in tests/pipeline).

#include <stdexcept>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "pipeline/services.h"
#include "support/log_capture.h"

namespace trel {
namespace {

struct GuardCase {
  GuardKind kind;
  const char* check;
  bool written;             // the run ends with a result map
  const char* log_line;     // expected in the log ("" for none)
  const char* stdout_text;  // expected on standard output ("" for none)
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.check; }

class GuardedRun : public ::testing::TestWithParam<GuardCase> {
 protected:
  HookParam param_{.Id = 7};
  Services services_;
};

TEST_P(GuardedRun, UnexpectedFailureIsHandledByKind) {
  const GuardCase& c = GetParam();
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  const CheckResult result = RunCheck(c.check, c.kind, param_, services_, [](CheckContext& ctx) {
    ctx.Set("hook_details", "partial findings");
    throw std::runtime_error("boom");
  });
  const std::string out = ::testing::internal::GetCapturedStdout();

  if (c.written) {
    ASSERT_TRUE(result);
    EXPECT_EQ(HookResultValue(*result, "status"), "failed");
    EXPECT_EQ(HookResultValue(*result, "hook_result"), "执行失败");
    EXPECT_EQ(HookResultValue(*result, "hook_details"), "partial findings");
  } else {
    EXPECT_FALSE(result) << "the row must stay as it is";
  }
  if (*c.log_line) {
    EXPECT_TRUE(log.Contains(c.log_line)) << log.text();
  } else {
    EXPECT_FALSE(log.Contains("panic")) << log.text();
  }
  if (*c.stdout_text) {
    EXPECT_EQ(out.rfind(c.stdout_text, 0), 0u) << out;
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GuardedRun,
    ::testing::Values(GuardCase{GuardKind::kRecordsFailure, "HookRpmlintCheck", true,
                                "[error] HookRpmlintCheck panic，reason：boom", ""},
                      GuardCase{GuardKind::kRecordsFailureWithStack, "HookSensitiveCheck", true, "",
                                "HookSensitiveCheck panic，reason： boom\nStack info：\n"},
                      GuardCase{GuardKind::kLogOnly, "HookFortifyCheck", false,
                                "[error] HookFortifyCheck panic，reason：boom", ""},
                      GuardCase{GuardKind::kStdoutOnly, "HookQAXCodeScanCheck", false, "",
                                "HookQAXCodeScanCheck panic，reason： boom\n"}),
    [](const auto& info) { return std::string(info.param.check); });

// The table finds every check of the list under its exact name, and only
// those (a hook_id in another case names none).
TEST(CheckList, EveryCheckOfTheListIsFoundUnderItsName) {
  Services services;
  CheckTable table(services);
  for (const CheckEntry& entry : CheckEntries()) EXPECT_NE(table.Find(entry.name), nullptr) << entry.name;
  EXPECT_EQ(CheckEntries().size(), 17u);
  EXPECT_EQ(table.Find("hookspecfilecheck"), nullptr);
}

TEST_F(GuardedRun, ANormalEndWithoutAResultLeavesTheRowAndUnknownFailuresAreNamed) {
  EXPECT_FALSE(RunCheck("HookRpmlintCheck", GuardKind::kRecordsFailure, param_, services_, [](CheckContext&) {}));

  testing::LogCapture log;
  const CheckResult thrown =
      RunCheck("HookRpmlintCheck", GuardKind::kRecordsFailure, param_, services_, [](CheckContext&) { throw 42; });
  EXPECT_TRUE(log.Contains("HookRpmlintCheck panic，reason：unknown exception")) << log.text();
  EXPECT_EQ(VerdictOf(thrown), "执行失败");
}

// The first end of a run is its result: a failure after the verdict, or a
// second verdict, changes nothing (a second write to a finished row never
// landed either).
TEST_F(GuardedRun, TheFirstResultStands) {
  testing::LogCapture log;
  const CheckResult failed_after =
      RunCheck("HookRpmlintCheck", GuardKind::kRecordsFailure, param_, services_, [](CheckContext& ctx) {
        ctx.Pass("clean");
        ctx.Set("hook_details", "changed after the end");
        throw std::runtime_error("after the verdict");
      });
  ASSERT_TRUE(failed_after);
  EXPECT_EQ(*failed_after, (HookResultMap{{"status", "closed"}, {"hook_result", "通过"}, {"hook_details", "clean"}}));

  const CheckResult twice =
      RunCheck("HookSpecFileCheck", GuardKind::kRecordsFailure, param_, services_, [](CheckContext& ctx) {
        ctx.Fail("first");
        ctx.Pass("second");
      });
  EXPECT_EQ(VerdictOf(twice), "未通过");
  EXPECT_TRUE(log.Contains("HookSpecFileCheck: row 7 already has its result: a second one is dropped")) << log.text();
}

// A check that needs the database and has none fails inside its wrapper.
TEST_F(GuardedRun, ACheckWithoutItsDatabaseFailsInItsWrapper) {
  testing::LogCapture log;
  const CheckResult result = RunCheck("HookBCTCheck", GuardKind::kRecordsFailure, param_, services_,
                                      [](CheckContext& ctx) { ctx.db(); });
  EXPECT_EQ(VerdictOf(result), "执行失败");
  EXPECT_TRUE(log.Contains("HookBCTCheck panic，reason：no database for the check")) << log.text();
}

}  // namespace
}  // namespace trel
