// The upstream-branch clone with libgit2 against real git servers on
// 127.0.0.1: a bare repository over file:// and over HTTP (git http-backend),
// with and without basic authentication.

#include "pipeline/git_clone.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/git_clone_auth.h"
#include "pipeline/git_clone_target.h"
#include "pipeline/git_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

class GitClone : public ::testing::Test {
 protected:
  void SetUp() override { upstream_ = testing::MakeUpstream(dir_.path()); }

  // What a clone printed on standard output, with its result.
  std::pair<Status, std::string> Clone(const std::string& address, const fs::path& target, const std::string& branch,
                                       const std::string& user = "", const std::string& password = "") {
    ::testing::internal::CaptureStdout();
    // The status is kept until the captured text has been fetched. gtest allows one capture of
    // standard output at a time, so the capture must end here before a test can call Clone again.
    Status st = CloneRepository(address, target.string(), branch, user, password);
    return {st, ::testing::internal::GetCapturedStdout()};
  }

  // Full ref names, one per line and sorted by name, which is git's default order, so a test can
  // compare the whole list as one string.
  static std::string Refs(const fs::path& repo) {
    return testing::Git(repo, {"for-each-ref", "--format=%(refname)"});
  }

  testing::TempDir dir_{"git"};
  fs::path upstream_;
};

// feature/x is the branch with the longest history and the symbolic link, so one clone can show
// the ref layout, the depth, the checkout and the log lines together.
TEST_F(GitClone, OneBranchWithItsFullHistoryOverFile) {
  const fs::path target = dir_ / "clone";
  testing::LogCapture log;
  auto [st, printed] = Clone("file://" + upstream_.string(), target, "feature/x");
  ASSERT_TRUE(st) << st.error().what();

  // symbolic-ref fails on a detached HEAD and Git would then throw, so this also proves that HEAD
  // names a local branch.
  EXPECT_EQ(testing::Git(target, {"symbolic-ref", "HEAD"}), "refs/heads/feature/x\n");
  // The upstream also has main and other. A clone that fetched them would list
  // refs/remotes/origin/main and refs/remotes/origin/other here.
  EXPECT_EQ(Refs(target), "refs/heads/feature/x\nrefs/remotes/origin/feature/x\n");  // no other branch
  // The commits are first, patch and link: one from main and two made on feature/x. A clone of
  // depth 1 would count 1.
  EXPECT_EQ(testing::Git(target, {"rev-list", "--count", "HEAD"}), "3\n");           // no depth limit
  EXPECT_EQ(testing::ReadFile(target / "patch.diff"), "--- a\n+++ b\n");
  EXPECT_FALSE(fs::exists(target / "other.txt"));
  EXPECT_EQ(testing::Git(target, {"config", "--bool", "core.bare"}), "false\n");
  // The symbolic link of the repository is a plain file holding its text.
  EXPECT_FALSE(fs::is_symlink(target / "escape"));
  // Reading through a real link would return the contents of the host's file. Getting the target's
  // name back means that the text itself was written, as git does when symbolic links are turned
  // off.
  EXPECT_EQ(testing::ReadFile(target / "escape"), "/etc/passwd");
  EXPECT_TRUE(log.Contains("[info] 使用匿名访问")) << log.text();
  EXPECT_TRUE(log.Contains("[info] 正在克隆: file://" + upstream_.string() + " -> " + target.string())) << log.text();
}

TEST_F(GitClone, MissingBranchFailsAndSaysSoOnStandardOutput) {
  const fs::path target = dir_ / "clone";
  auto [st, printed] = Clone("file://" + upstream_.string(), target, "no-such-branch");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("no-such-branch"), std::string::npos) << st.error().what();
  // The equality covers the whole output: the message in the Status is the one the user sees, and
  // nothing else is printed before it.
  EXPECT_EQ(printed, "克隆失败: " + st.error().what() + "\n");
}

TEST_F(GitClone, LeftoverTargetIsEmptiedAndClonedAgain) {
  const fs::path target = dir_ / "clone";
  // stale/file is not on the branch other, so its absence after the clone shows that the old
  // contents were removed and not merged with the new checkout.
  testing::WriteFile(target / "stale" / "file", "old\n");
  auto [st, printed] = Clone("file://" + upstream_.string(), target, "other");
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_FALSE(fs::exists(target / "stale"));
  EXPECT_TRUE(fs::is_regular_file(target / "other.txt"));

  // ensureTargetDir by itself: an empty directory is accepted and still there afterwards, while a
  // regular file at the path is reported as a failure.
  fs::create_directories(dir_ / "empty");
  EXPECT_TRUE(ensureTargetDir((dir_ / "empty").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "empty"));
  testing::WriteFile(dir_ / "a-file", "x");
  EXPECT_FALSE(ensureTargetDir((dir_ / "a-file").string()));
}

TEST_F(GitClone, HttpAnonymousAndProgressOnStandardOutput) {
  // The root is the directory that holds upstream.git, so the first part of the URL path is the
  // repository's directory name.
  testing::GitHttpServer server(dir_.path());
  const fs::path target = dir_ / "clone";
  auto [st, printed] = Clone(server.Url("/upstream.git"), target, "feature/x");
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(testing::Git(target, {"rev-list", "--count", "HEAD"}), "3\n");
  EXPECT_NE(printed.find("objects"), std::string::npos) << printed;  // the server's progress messages
}

TEST_F(GitClone, HttpBasicAuthenticationGivesUpOnAWrongPassword) {
  testing::GitHttpServer server(dir_.path(), "gerrit-user", "right pass");
  testing::LogCapture log;
  auto [ok, printed_ok] = Clone(server.Url("/upstream.git"), dir_ / "ok", "main", "gerrit-user", "right pass");
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "ok" / "README"));
  EXPECT_TRUE(log.Contains("[info] 使用 HTTP 基础认证"));

  // Counting starts here, so the requests of the successful clone above do not use up the limit of
  // 3.
  const int before = server.requests();
  auto [wrong, printed] = Clone(server.Url("/upstream.git"), dir_ / "wrong", "main", "gerrit-user", "wrong pass");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().what().find("authentication failed"), std::string::npos) << wrong.error().what();
  // libgit2 asks its credential callback again after a rejected answer. A callback that kept
  // returning the same pair would go round without end, and this count would show it.
  EXPECT_LE(server.requests() - before, 3);  // no loop of retries
  // The password must stay out of both outputs, the printed text and the log. The log still holds
  // the first clone's lines, so the right password is looked for as well.
  EXPECT_EQ(printed.find("wrong pass"), std::string::npos);
  EXPECT_EQ(log.text().find("wrong pass"), std::string::npos);
  EXPECT_EQ(log.text().find("right pass"), std::string::npos);

  // With no user name the clone is anonymous, and against a server that demands credentials it has
  // to end with an error.
  auto [anonymous, printed_anonymous] = Clone(server.Url("/upstream.git"), dir_ / "anon", "main");
  EXPECT_FALSE(anonymous);
}

TEST_F(GitClone, PasswordInTheAddressIsMaskedInTheLog) {
  testing::GitHttpServer server(dir_.path(), "u", "in-url-secret");
  testing::LogCapture log;
  std::string address = server.Url("/upstream.git");
  address.insert(address.find("//") + 2, "u:in-url-secret@");
  // The user and password arguments stay empty, so the server's demand can be met only by the pair
  // inside the address.
  auto [st, printed] = Clone(address, dir_ / "clone", "main");
  EXPECT_TRUE(st) << st.error().what();
  EXPECT_EQ(log.text().find("in-url-secret"), std::string::npos) << log.text();
}

TEST(GitCloneTarget, BranchStaysInsideTheWorkflowDirectory) {
  testing::TempDir root("hookroot");
  ::setenv("TREL_HOOK_ROOT", root.path().c_str(), 1);
  // TREL_HOOK_ROOT moves the service's tree below the temporary root, so workflow 9 has its
  // directory there and not in the host's own /opt.
  const std::string hook = root.path().string() + "/opt/files/trel/hook/9";
  EXPECT_EQ(CloneTargetDir(9, "main").value_or("?"), hook + "/main");
  EXPECT_EQ(CloneTargetDir(9, "feature/x").value_or("?"), hook + "/feature/x");
  // Single dots and doubled or trailing slashes drop out of the result, so ./a//b/ and a/b give
  // the same directory.
  EXPECT_EQ(CloneTargetDir(9, "./a//b/").value_or("?"), hook + "/a/b");
  // The empty name, "." and "./" would name the workflow directory itself. a/../b would still end
  // up inside it, yet it is refused too: a ".." component is enough, wherever the path would lead.
  for (const char* bad : {"", ".", "./", "..", "../../x", "a/../../x", "a/../b", "/etc", "//etc"}) {
    EXPECT_FALSE(CloneTargetDir(9, bad)) << bad;
  }
  // A directory on the way that is a symbolic link leads elsewhere.
  fs::create_directories(hook);
  // feature/x was accepted above. With feature now a link to /tmp the same name would land
  // outside, so it is refused both below the link and as the link itself.
  fs::create_directory_symlink("/tmp", hook + "/feature");
  EXPECT_FALSE(CloneTargetDir(9, "feature/x"));
  EXPECT_FALSE(CloneTargetDir(9, "feature"));
  // main was accepted above, so a missing directory shows that CloneTargetDir works out a path and
  // leaves creating it to its caller.
  EXPECT_FALSE(fs::exists(root.path() / "opt/files/trel/hook/9/main"));  // nothing made
  ::unsetenv("TREL_HOOK_ROOT");
}

// A server that takes the connection and never answers: every clone still
// ends, by its low-speed limit or by its overall limit, and says which.
struct StallCase {
  const char* label;
  std::string scheme;  // of the address pointed at the silent port
  // Unscaled values; the test stretches total and low_speed_time before it uses them.
  CloneLimits limits;
  // The expected text stops before the duration, because that number depends on the scaling.
  const char* reason;
};
// gtest finds this function through the argument's namespace and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.label; }

// GitClone already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class StalledServer : public GitClone, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledServer, CloneEndsWithTheReason) {
  testing::SilentPort silent;
  const std::string address =
      GetParam().scheme + "://git@" + silent.Url("/upstream.git").substr(std::string("http://").size());
  const fs::path target = dir_ / "clone";
  CloneLimits limits = GetParam().limits;
  // The limits grow by the same scaling as the wait below, so on a slow build a limit of 1 second
  // still runs out well before the 30 seconds.
  limits.total = testing::Scaled(limits.total);
  limits.low_speed_time = testing::Scaled(limits.low_speed_time);
  // On a thread of its own, so that a clone that never ends fails the test
  // instead of holding it.
  auto done = std::make_shared<std::promise<Status>>();
  // The promise is shared with the thread. If the wait below fails, the test function returns
  // while the clone may still be running, and a promise on this stack would be gone when the
  // thread sets its value.
  std::future<Status> result = done->get_future();
  // The lambda captures by copy for the same reason: the detached thread may outlive the address,
  // the target and the limits declared here.
  std::thread([=] {
#if defined(__SANITIZE_ADDRESS__)
    // libgit2 1.5 leaks a little of every SSH connection it gives up on.
    __lsan::ScopedDisabler libgit2_ssh_leaks;
#endif
    done->set_value(CloneWithAuth(address, target.string(), "main", GitAuth{}, limits));
  }).detach();
  // This has to come before get(), which would block without limit on a clone that does not end.
  ASSERT_EQ(result.wait_for(testing::Scaled(std::chrono::seconds(30))), std::future_status::ready) << GetParam().label;
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_NE(std::string(st.error().what()).find(GetParam().reason), std::string::npos) << st.error().what();
}

// In the low-speed cases the 5-minute total lies beyond the test's 30-second wait, so the 1-second
// window must be what ends the clone. In the overall case a floor of 0 bytes a second cannot be
// undercut, which leaves the total of 1 second. The names are Case0 to Case2 because gtest allows
// no spaces or commas there, and the labels have both.
INSTANTIATE_TEST_SUITE_P(
    Limits, StalledServer,
    ::testing::Values(
        StallCase{"http, low speed", "http",
                  CloneLimits{.total = std::chrono::minutes(5), .low_speed_bytes_per_second = 1024,
                              .low_speed_time = std::chrono::seconds(1)},
                  "clone stopped: less than 1024 bytes a second received over"},
        StallCase{"http, overall limit", "http",
                  CloneLimits{.total = std::chrono::seconds(1), .low_speed_bytes_per_second = 0},
                  "clone stopped: it passed its time limit of"},
        StallCase{"ssh, low speed", "ssh",
                  CloneLimits{.total = std::chrono::minutes(5), .low_speed_bytes_per_second = 1024,
                              .low_speed_time = std::chrono::seconds(1)},
                  "clone stopped: less than 1024 bytes a second received over"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(GitClone, LimitsLeaveAHealthyCloneAlone) {
  testing::GitHttpServer server(dir_.path());
  const fs::path target = dir_ / "clone";
  ::testing::internal::CaptureStdout();
  // Called directly because the fixture's Clone takes no limits. Both limits are switched on, but
  // a floor of 1 byte a second and a total of 60 seconds leave ample room for a server that
  // answers.
  const Status st = CloneRepository(server.Url("/upstream.git"), target.string(), "main", "", "",
                                    CloneLimits{.total = testing::Scaled(std::chrono::seconds(60)),
                                                .low_speed_bytes_per_second = 1,
                                                .low_speed_time = testing::Scaled(std::chrono::seconds(5))});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(fs::is_regular_file(target / "README"));
}

}  // namespace
}  // namespace trel
