// Build state and build task from `koji buildinfo`, against the stand-in.

#include "koji/build_info.h"

#include <gtest/gtest.h>

#include "koji/fake_koji.h"
#include "support/log_capture.h"

namespace trel {
namespace {

constexpr const char* kComplete =
    "BUILD: a-1.0-1 [1234]\nState: COMPLETE\nBuilt by: kojiadmin\nVolume: DEFAULT\n"
    "Task: 4711 build (dist-target, a-1.0-1.src.rpm)\nFinished: Mon, 01 Jan 2024\n";

TEST(KojiBuildInfo, NvrIsTheNameBeforeTheFirstSrc) {
  EXPECT_EQ(NvrOf("a-1.0-1.src.rpm"), "a-1.0-1");
  // The cut is at the first ".src", not at the suffix, so a name that holds ".src" itself shrinks
  // to "a". With no ".src" at all the input comes back whole.
  EXPECT_EQ(NvrOf("a.src-1.0-1.src.rpm"), "a");
  EXPECT_EQ(NvrOf("a-1.0-1.rpm"), "a-1.0-1.rpm");
}

TEST(KojiBuildInfo, SrpmServerFindAsksWithoutLoginAndLooksForComplete) {
  testing::FakeKoji koji;
  koji.Answer("buildinfo.out", kComplete);
  EXPECT_TRUE(SrpmServerFind("http://tag.test", "a-1.0-1.src.rpm"));
  ASSERT_EQ(koji.Calls().size(), 1u);
  EXPECT_EQ(koji.Calls()[0],
            (std::vector<std::string>{"--server=http://tag.test/kojihub/", "buildinfo", "--", "a-1.0-1", "login: none"}));

  // The build is still known here but not finished, so finding it is not enough.
  koji.Answer("buildinfo.out", "BUILD: a-1.0-1 [1234]\nState: BUILDING\n");
  EXPECT_FALSE(SrpmServerFind("http://tag.test", "a-1.0-1.src.rpm"));
}

TEST(KojiBuildInfo, SrpmServerFindFailuresAreLoggedAndFalse) {
  testing::FakeKoji koji;
  koji.Answer("buildinfo.out", kComplete);
  testing::LogCapture log;
  // Neither name reaches the client. The complete answer is in place so that a lookup made anyway
  // would return true and be noticed.
  EXPECT_FALSE(SrpmServerFind("http://tag.test", "a.src-1.0-1.src.rpm"));
  EXPECT_FALSE(SrpmServerFind("http://tag.test", "a-1.0-1.rpm"));
  EXPECT_TRUE(log.Contains("[error] SrpmCheck src_name error:a.src-1.0-1.src.rpm")) << log.text();
  EXPECT_TRUE(log.Contains("[error] SrpmCheck src_name error:a-1.0-1.rpm")) << log.text();
  EXPECT_TRUE(koji.Calls().empty());

  // The output still says COMPLETE, so the false result comes from the exit status alone.
  koji.Answer("buildinfo.rc", "1");
  EXPECT_FALSE(SrpmServerFind("http://tag.test", "a-1.0-1.src.rpm"));
  EXPECT_TRUE(log.Contains("[error] exec cmd failed, output:koji --server=http://tag.test/kojihub/ buildinfo -- "
                           "a-1.0-1 command execution failed: exit status 1"))
      << log.text();
}

struct TaskCase {
  const char* name;
  const char* out;
  const char* rc;
  const char* id;
  const char* printed;
};
void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.name; }

class KojiBuildTaskIdCases : public ::testing::TestWithParam<TaskCase> {};

TEST_P(KojiBuildTaskIdCases, ReadsTheTextBetweenTaskAndBuild) {
  const TaskCase& c = GetParam();
  testing::FakeKoji koji;
  koji.Account("ak", "sk");
  koji.Answer("buildinfo.out", c.out);
  koji.Answer("buildinfo.rc", c.rc);
  ::testing::internal::CaptureStdout();
  const std::string id = KojiBuildTaskId("http://tag.test", "a-1.0-1", KojiAccount{.user = "ak", .password = "sk"});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(id, c.id);
  EXPECT_EQ(printed, c.printed);
  ASSERT_EQ(koji.Calls().size(), 1u);
  // buildinfo is a read command, so "login: ak" shows that --force-auth took effect.
  EXPECT_EQ(koji.Calls()[0], (std::vector<std::string>{"--password=******", "--server=http://tag.test/kojihub/",
                                                       "--topurl=http://tag.test/kojifiles", "--user=ak",
                                                       "--authtype=password", "--force-auth", "buildinfo", "--",
                                                       "a-1.0-1", "login: ak"}));
}

// In id_kept_unchanged one space on each side belongs to the markers and the rest is kept, giving
// " 12 3". In no_build_after_task the word build does follow, but after a newline instead of a
// space, so nothing is found.
INSTANTIATE_TEST_SUITE_P(
    Outputs, KojiBuildTaskIdCases,
    ::testing::Values(
        TaskCase{"task_line", kComplete, "0", "4711", ""},
        TaskCase{"id_kept_unchanged", "Task:  12 3 build (t)\n", "0", " 12 3", ""},
        TaskCase{"no_build_after_task", "Task: 4711\nbuild\n", "0", "",
                 "Unable to find 'Task' or 'build' in the string\n"},
        TaskCase{"no_task", "State: COMPLETE\n", "0", "", "Unable to find 'Task' or 'build' in the string\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KojiBuildInfo, FailedTaskLookupPrintsTheCommandWithoutThePassword) {
  testing::FakeKoji koji;
  koji.Answer("buildinfo.rc", "1");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(KojiBuildTaskId("http://tag.test", "a-1.0-1", KojiAccount{.user = "ak", .password = "sk-secret"}), "");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The comparison is exact: --password is left out altogether, not masked, and no newline
  // follows.
  EXPECT_EQ(printed, "Failed to execute command: koji --server=http://tag.test/kojihub/ "
                     "--topurl=http://tag.test/kojifiles --user=ak --authtype=password --force-auth buildinfo -- a-1.0-1");
  EXPECT_EQ(printed.find("sk-secret"), std::string::npos);
}

}  // namespace
}  // namespace trel
