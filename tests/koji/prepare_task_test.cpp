// The preparation task against the stand-in client: create, poll, download,
// and the deadline that bounds them.

#include "koji/prepare_task.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koji/fake_koji.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A deadline no step should reach, stretched on slow (sanitizer) runs.
Deadline Generous() { return Deadline(testing::Scaled(std::chrono::seconds(30))); }

class PrepareTask : public ::testing::Test {
 protected:
  void SetUp() override { koji_.Account("bp", "bp-pass"); }

  KojiTaskClient Client(milliseconds poll = milliseconds(40)) const {
    KojiTaskTiming timing;
    timing.poll = poll;
    return KojiTaskClient{.base = "http://koji.test:8080", .account = {.user = "bp", .password = "bp-pass"},
                          .timing = timing};
  }

  testing::FakeKoji koji_;
};

struct CreateCase {
  const char* name;
  const char* out;  // what rpmbuildbp prints (stdout, then stderr as the runner joins them)
  const char* rc;
  const char* expected;  // the task id, or the error text
  bool ok;
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CreateTaskCases : public PrepareTask, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateTaskCases, ReadsTheTaskIdOrFails) {
  const CreateCase& c = GetParam();
  koji_.Answer("rpmbuildbp.out", c.out);
  koji_.Answer("rpmbuildbp.rc", c.rc);
  Result<std::string> id = CreateTask(Generous(), Client(), "dist-tag", "/hook/1/a.src.rpm");
  ASSERT_EQ(id.has_value(), c.ok) << (id ? *id : id.error().what());
  EXPECT_EQ(id ? *id : id.error().what(), c.expected);
  ASSERT_EQ(koji_.Calls().size(), 1u);
  EXPECT_EQ(koji_.Calls()[0],
            (std::vector<std::string>{"--password=******", "--server=http://koji.test:8080/kojihub", "--user=bp",
                                      "--authtype=password", "--force-auth", "rpmbuildbp", "--task-id", "--quiet",
                                      "--nowait", "--", "dist-tag", "/hook/1/a.src.rpm", "login: bp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CreateTaskCases,
    ::testing::Values(
        CreateCase{"quiet_id", "4711\n", "0", "4711", true},
        CreateCase{"id_with_blanks_and_empty_lines", "\n  4711  \n\n", "0", "4711", true},
        CreateCase{"warning_on_stderr_after_the_id", "4711\nDeprecationWarning: something\n", "0", "4711", true},
        CreateCase{"no_id", "Created task\n", "0", "failed to create task: no task id in the client's output", false},
        CreateCase{"client_fails", "4711\n", "1", "failed to create task: command execution failed: exit status 1",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTask, EveryStepRefusesToStartAfterTheDeadline) {
  const Deadline passed(milliseconds(0));
  const KojiTaskClient koji = Client();
  EXPECT_EQ(CreateTask(passed, koji, "t", "p").error().what(), "context deadline exceeded");
  EXPECT_EQ(QueryTaskStatus(passed, koji, "1").error().what(), "context deadline exceeded");
  EXPECT_EQ(DownloadResult(passed, koji, "1", "/tmp").error().what(), "context deadline exceeded");
  EXPECT_EQ(WaitForTaskCompletion(passed, koji, "1", milliseconds(10)).error().what(), "context deadline exceeded");
  EXPECT_TRUE(koji_.Calls().empty());
}

struct StateCase {
  const char* name;
  const char* out;
  const char* expected;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class QueryCases : public PrepareTask, public ::testing::WithParamInterface<StateCase> {};

TEST_P(QueryCases, FirstStateLineCounts) {
  koji_.Answer("taskinfo.out", GetParam().out);
  Result<std::string> state = QueryTaskStatus(Generous(), Client(), "4711");
  ASSERT_TRUE(state) << state.error().what();
  EXPECT_EQ(*state, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, QueryCases,
    ::testing::Values(StateCase{"open", "Task: 4711\nType: rpmbuildbp\nState: open\n", "open"},
                      StateCase{"closed_indented", "Task: 4711\n  State: closed  \nState: failed\n", "closed"},
                      StateCase{"no_state_line", "Task: 4711\n", ""},
                      StateCase{"nothing_after_the_colon", "State:\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTask, QueryFailureIsWrapped) {
  koji_.Answer("taskinfo.rc", "2");
  Result<std::string> state = QueryTaskStatus(Generous(), Client(), "4711");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().what(), "failed to query task status: command execution failed: exit status 2");
}

TEST_F(PrepareTask, WaitPollsEveryIntervalUntilClosed) {
  koji_.Answer("taskinfo.1.out", "State: free\n");
  koji_.Answer("taskinfo.2.out", "State: open\n");
  koji_.Answer("taskinfo.out", "State: closed\n");
  const auto start = std::chrono::steady_clock::now();
  Status done = WaitForTaskCompletion(Generous(), Client(), "4711", milliseconds(150));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(koji_.CallsOf("taskinfo").size(), 3u);
  EXPECT_GE(took, milliseconds(450));  // the first query comes one interval after the start
}

TEST_F(PrepareTask, ClosedAtTheFirstPollIsSeenOneIntervalLater) {
  koji_.Answer("taskinfo.out", "State: closed\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForTaskCompletion(Generous(), Client(), "4711", milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_EQ(koji_.CallsOf("taskinfo").size(), 1u);
}

TEST_F(PrepareTask, WaitEndsOnAFailedTaskAQueryErrorOrTheDeadline) {
  koji_.Answer("taskinfo.out", "State: failed\n");
  EXPECT_EQ(WaitForTaskCompletion(Generous(), Client(), "4711", milliseconds(20))
                .error()
                .what(),
            "task failed: 4711");

  koji_.Answer("taskinfo.out", "");
  koji_.Answer("taskinfo.rc", "1");
  EXPECT_EQ(WaitForTaskCompletion(Generous(), Client(), "4711", milliseconds(20))
                .error()
                .what(),
            "failed to query task status: command execution failed: exit status 1");

  koji_.Answer("taskinfo.out", "State: open\n");
  koji_.Answer("taskinfo.rc", "0");
  const auto start = std::chrono::steady_clock::now();
  Status done = WaitForTaskCompletion(Deadline(milliseconds(500)), Client(), "4711", milliseconds(100));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "context deadline exceeded");
  EXPECT_GE(took, milliseconds(480));
  EXPECT_LT(took, milliseconds(5000));
}

TEST_F(PrepareTask, DownloadListsTheFilesInOutputOrder) {
  testing::TempDir dir("download");
  koji_.Answer("taskinfo.out", "State: closed\n");
  koji_.Download("a-1.0-1.src.rpm", "srpm");
  koji_.Download("b-1.0-1.tar.gz", "archive");
  koji_.Answer("download-task.out", "Downloading oddly\nDownloading [3/3]: build.log\n");
  Result<std::vector<std::string>> files =
      DownloadResult(Generous(), Client(), "4711", dir.path().string());
  ASSERT_TRUE(files) << files.error().what();
  EXPECT_EQ(*files, (std::vector<std::string>{"a-1.0-1.src.rpm", "b-1.0-1.tar.gz", "build.log"}));
  EXPECT_TRUE(fs::is_regular_file(dir / "b-1.0-1.tar.gz"));  // ran in the given directory
  const auto download = koji_.CallsOf("download-task");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0], (std::vector<std::string>{"--password=******", "--server=http://koji.test:8080/kojihub",
                                                   "--topurl=http://koji.test:8080/kojifiles", "--user=bp",
                                                   "--authtype=password", "--force-auth", "download-task", "--all",
                                                   "--", "4711", "login: bp"}));
}

TEST_F(PrepareTask, DownloadNeedsAClosedTaskAndAWorkingClient) {
  testing::TempDir dir("download");
  koji_.Answer("taskinfo.out", "State: open\n");
  EXPECT_EQ(DownloadResult(Generous(), Client(), "4711", dir.path().string()).error().what(),
            "failed to query task status: task 4711 is not closed (state \"open\")");
  EXPECT_TRUE(koji_.CallsOf("download-task").empty());

  koji_.Answer("taskinfo.rc", "3");
  EXPECT_EQ(DownloadResult(Generous(), Client(), "4711", dir.path().string()).error().what(),
            "failed to query task status: failed to query task status: command execution failed: exit status 3");

  koji_.Answer("taskinfo.rc", "0");
  koji_.Answer("taskinfo.out", "State: closed\n");
  koji_.Answer("download-task.rc", "1");
  EXPECT_EQ(DownloadResult(Generous(), Client(), "4711", dir.path().string()).error().what(),
            "failed to download result: command execution failed: exit status 1");
}

}  // namespace
}  // namespace trel
