// The task page of a build under check: from the row, from the workflow's
// stock rows, from trel_kojilist, or from the build system through the
// stand-in client (real database).

#include "pipeline/build_task_lookup.h"

#include <gtest/gtest.h>

#include "koji/fake_koji.h"
#include "pipeline/koji_task_page.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTag = "http://tag.test:8080";
// Serves both buildinfo calls: "State: COMPLETE" satisfies the state check, and the number between
// "Task:" and "build" is the task ID. The 1234 on the BUILD line must not be taken for it.
constexpr const char* kComplete =
    "BUILD: a-1.0-1 [1234]\nState: COMPLETE\nBuilt by: kojiadmin\n"
    "Task: 4711 build (dist-target, a-1.0-1.src.rpm)\nFinished: Mon, 01 Jan 2024\n";

class BuildTaskLookup : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the setup goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    services_.settings.koji.KOJI_AK = "ak";
    services_.settings.koji.KOJI_SK = "sk-secret";
    koji_.Account("ak", "sk-secret");
  }

  // KojiAddr stays unset, so the lookup has to go on to the other sources. Workflow 70 is also the
  // one used by the stock rows and by RecordKojiTask.
  HookParam Param(const std::string& srpm_name) {
    HookParam p;
    p.XflowId = 70;
    p.SrpmName = srpm_name;
    p.TagKoji = kTag;
    return p;
  }

  // The lookup with what it printed on standard output.
  std::pair<Result<std::string>, std::string> Lookup(const HookParam& p) {
    ::testing::internal::CaptureStdout();
    // The result is kept in a variable because the capture may end only after the lookup has
    // printed.
    Result<std::string> page = GetKojiAddrTaskInfo(services_, p);
    return {page, ::testing::internal::GetCapturedStdout()};
  }

  void RecordKojiTask(const std::string& type, const std::string& task_id) {
    db_.Exec("insert into trel_kojilist (xflow_id, type, ip, task_id, src_name) values (70, '" + type + "', '" +
             kTag + "', '" + task_id + "', 'a-1.0-1.src.rpm')");
  }

  testing::FakeKoji koji_;
};

TEST_F(BuildTaskLookup, RowAddressIsReturnedWithoutAskingAnyone) {
  HookParam p = Param("a-1.0-1.src.rpm");
  p.KojiAddr = "http://koji.inner/koji/taskinfo?taskID=5";
  auto [page, printed] = Lookup(p);
  EXPECT_EQ(page.value_or("?"), "http://koji.inner/koji/taskinfo?taskID=5");
  EXPECT_TRUE(koji_.Calls().empty());
}

TEST_F(BuildTaskLookup, StockCompatibilityRowOfTheWorkflowWins) {
  // Two equal rows are added on purpose: a duplicate must not turn the lookup into a failure.
  for (const char* hook : {"HookCompatibilityCheck", "HookCompatibilityCheck"}) {
    HookTaskList row = Row(70, "stock", "a-1.0-1.src.rpm", hook);
    row.KojiAddr = std::string(kTag) + "/koji/taskinfo?taskID=31";
    AddRow(row);
  }
  auto [page, printed] = Lookup(Param("a-1.0-1.src.rpm"));
  // Task 31 occurs only in the stock rows, so this page can have come from no other source.
  EXPECT_EQ(page.value_or("?"), std::string(kTag) + "/koji/taskinfo?taskID=31");
  EXPECT_TRUE(koji_.Calls().empty());
}

TEST_F(BuildTaskLookup, CompleteBuildGivesItsTaskPage) {
  koji_.Answer("buildinfo.out", kComplete);
  auto [page, printed] = Lookup(Param("a-1.0-1.src.rpm"));
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(*page, "http://tag.test:8080/koji/taskinfo?taskID=4711");
  const auto calls = koji_.CallsOf("buildinfo");
  // An assertion that stops the test, because both elements are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].back(), "login: none");  // the state check
  // The build is asked for by the source package name without ".src.rpm", and the "--" before it
  // keeps a name from being read as an option.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--password=******", "--server=http://tag.test:8080/kojihub/",
                                                "--topurl=http://tag.test:8080/kojifiles", "--user=ak",
                                                "--authtype=password", "--force-auth", "buildinfo", "--", "a-1.0-1",
                                                "login: ak"}));
}

TEST_F(BuildTaskLookup, RecordedTaskIsUsedAfterTheStateCheckWithoutLoggingIn) {
  koji_.Answer("buildinfo.out", kComplete);
  // The two rows differ only in type and task ID. The expected 999 shows that the "task" row
  // counts, although the "build" row was inserted first.
  RecordKojiTask("build", "1");
  RecordKojiTask("task", "999");
  auto [page, printed] = Lookup(Param("a-1.0-1.src.rpm"));
  EXPECT_EQ(page.value_or("?"), "http://tag.test:8080/koji/taskinfo?taskID=999");
  const auto calls = koji_.CallsOf("buildinfo");
  // A recorded task saves the logged-in call but not the state check, so one call remains.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), "login: none");
}

struct Miss {
  // Becomes part of the GoogleTest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* srpm_name;
  const char* buildinfo_out;
  const char* buildinfo_rc;
  const char* message;
  const char* printed;  // a prefix of what standard output shows
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Miss& c, std::ostream* os) { *os << c.name; }

class BuildTaskLookupMisses : public BuildTaskLookup, public ::testing::WithParamInterface<Miss> {};

TEST_P(BuildTaskLookupMisses, EndInOneOfTheTwoMessages) {
  const Miss& c = GetParam();
  // Both buildinfo calls would get this one answer, so a case with a nonzero exit code already
  // ends at the state check.
  koji_.Answer("buildinfo.out", c.buildinfo_out);
  koji_.Answer("buildinfo.rc", c.buildinfo_rc);
  testing::LogCapture log;
  auto [page, printed] = Lookup(Param(c.srpm_name));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().what(), c.message);
  // An empty prefix matches whatever was printed, so cases with "" make no claim about the output.
  EXPECT_TRUE(printed.starts_with(c.printed)) << printed;
  EXPECT_EQ(printed.find("sk-secret"), std::string::npos);
  EXPECT_EQ(log.text().find("sk-secret"), std::string::npos);
}

// The first three cases end at the state check, whose message names the package and the server.
// "src_twice" does so although the client answers COMPLETE with exit code 0, because its name
// holds ".src" twice. The last case passes the state check, but its Task line lacks the word
// "build", so no ID is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildTaskLookupMisses,
    ::testing::Values(
        Miss{"not_complete", "a-1.0-1.src.rpm", "State: BUILDING\n", "0",
             "a-1.0-1.src.rpm 在 http://tag.test:8080 中未入库，不进行兼容性检测", ""},
        Miss{"src_twice", "a.src-1.0-1.src.rpm", kComplete, "0",
             "a.src-1.0-1.src.rpm 在 http://tag.test:8080 中未入库，不进行兼容性检测", ""},
        Miss{"state_check_fails", "a-1.0-1.src.rpm", kComplete, "1",
             "a-1.0-1.src.rpm 在 http://tag.test:8080 中未入库，不进行兼容性检测", ""},
        Miss{"no_build_marker", "a-1.0-1.src.rpm", "State: COMPLETE\nTask: 4711\n", "0", "获取taskId失败",
             "Unable to find 'Task' or 'build' in the string\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BuildTaskLookup, FailedAuthenticatedLookupIsNotFound) {
  koji_.Answer("buildinfo.out", kComplete);
  koji_.RequireLogin("buildinfo");  // the unauthenticated state check fails too: not complete
  auto [refused, printed_refused] = Lookup(Param("a-1.0-1.src.rpm"));
  EXPECT_EQ(refused.error().what(), "a-1.0-1.src.rpm 在 http://tag.test:8080 中未入库，不进行兼容性检测");

  // The settings still hold the old password, so the logged-in call is now refused.
  koji_.Account("ak", "another password");  // the state check passes, the login fails
  // Without this file the state check works again without a login, which moves the failure to the
  // second call and so changes the message.
  fs::remove(koji_.dir() / "login-required");
  auto [page, printed] = Lookup(Param("a-1.0-1.src.rpm"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().what(), "获取taskId失败");
  EXPECT_TRUE(printed.starts_with("Failed to execute command: koji --server=http://tag.test:8080/kojihub/ "))
      << printed;
  EXPECT_EQ(printed.find("sk-secret"), std::string::npos);
}

TEST(KojiTaskPageUrl, PathJoinedAndCleanedQueryFormEncoded) {
  EXPECT_EQ(KojiTaskPageUrl("http://koji.test", "123").value_or("?"), "http://koji.test/koji/taskinfo?taskID=123");
  EXPECT_EQ(KojiTaskPageUrl("http://koji.test/", "123").value_or("?"), "http://koji.test/koji/taskinfo?taskID=123");
  // "/web/../" collapses to the root while scheme and port are kept.
  EXPECT_EQ(KojiTaskPageUrl("https://koji.test:8443/web/../", "9").value_or("?"),
            "https://koji.test:8443/koji/taskinfo?taskID=9");
  // Encoding keeps the whole value inside taskID: a space becomes "+", "&" becomes "%26" and "="
  // becomes "%3D", so "x" does not become a parameter of its own.
  EXPECT_EQ(KojiTaskPageUrl("http://koji.test", " 12 3&x=y").value_or("?"),
            "http://koji.test/koji/taskinfo?taskID=+12+3%26x%3Dy");
  // A query already in the server address is replaced, not extended.
  EXPECT_EQ(KojiTaskPageUrl("http://koji.test?old=1", "5").value_or("?"), "http://koji.test/koji/taskinfo?taskID=5");
  EXPECT_FALSE(KojiTaskPageUrl("", "5"));
}

}  // namespace
}  // namespace trel
