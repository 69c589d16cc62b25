// Step one of an upstream_patch workflow: the branch is cloned on a thread of
// its own and the rows become ready (by branch) or failed (by package name),
// against the real database and a git server on 127.0.0.1.

#include "pipeline/git_clone_by_branch.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/git_server.h"
#include "pipeline/process_hook_task.h"
#include "pipeline/unzip_path.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// Runs the cloning step against small git servers on the loopback address and checks both the rows
// and the files on disk. A row's address is first turned into a source with host and account, and
// its branch into a directory below the workflow's own. A successful clone makes the rows of that
// branch ready, and a failed one marks the rows of the package failed. Most tests call the clone
// directly and need no waiting; those that go through the task handler must wait for its thread.
constexpr int64_t kXflow = 80;

class CloneByBranch : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::MakeUpstream(root_ / "srv");
    // The two accounts differ, so a server that accepts only one of them shows which was sent.
    GitSettings& git = services_.settings.git;
    git.GITEE_PUBLIC_HOST = "gitee.example";
    git.GITEE_USERNAME = "gitee-user";
    git.GITEE_PASSWORD = "gitee-pass";
    git.GERRIT_USERNAME = "gerrit-user";
    git.GERRIT_PASSWORD = "gerrit-pass";
  }

  HookTaskList PatchRow(const std::string& address, const std::string& branch,
                        const std::string& hook_id = "HookSpecFileCheck") {
    HookTaskList row = Row(kXflow, "upstream_patch", "linux-patch", hook_id);
    row.GerritInfo = address;
    row.Branch = branch;
    return row;
  }

  Status Process(const HookTaskList& row) { return processHookTask(services_, Task{.ID = row.XflowId, .Data = row}); }

  bool Settled(int64_t id) {
    // The clone runs on another thread, so the row is polled until it leaves "open", for up to 30
    // seconds.
    return testing::WaitFor([&] { return Column(id, "status") != "open"; }, std::chrono::milliseconds(30000));
  }
};

TEST_F(CloneByBranch, PublicGiteeAddressIsClonedFromTheMirrorWithGiteeCredentials) {
  testing::GitHttpServer mirror(root_ / "srv", "gitee-user", "gitee-pass");
  services_.settings.git.GITEE_MIRROR_HOST = mirror.Url("").substr(7);  // "127.0.0.1:<port>"
  const HookTaskList row = PatchRow("http://gitee.example/upstream.git", "feature/x");
  const int64_t a = AddRow(row);
  // Differs from the first row only in its hook, so one clone must make both ready. The next row
  // has another branch and must stay open.
  const int64_t b = AddRow(PatchRow("http://gitee.example/upstream.git", "feature/x", "HookSpecSudoCheck"));
  const int64_t other_branch = AddRow(PatchRow("http://gitee.example/upstream.git", "other"));
  testing::LogCapture log;

  ASSERT_TRUE(Process(row));  // returns at once; the clone runs on
  ASSERT_TRUE(Settled(a)) << log.text();

  EXPECT_EQ(History(a), "open -> ready") << log.text();
  EXPECT_EQ(History(b), "open -> ready");
  EXPECT_EQ(Column(other_branch, "status"), "open");
  // The slash in the branch name gives nested directories. The unzip path computed from the row
  // must name the same place, or a reader of that path would miss the cloned tree.
  const fs::path tree = HookDir(kXflow) / "feature" / "x";
  EXPECT_TRUE(fs::is_regular_file(tree / "patch.diff"));
  EXPECT_EQ(getUnzipPath(row), tree.string());
  EXPECT_GE(mirror.refused(), 1);  // it asked, and the Gitee account was accepted
  EXPECT_TRUE(log.Contains("[info] 正在克隆: http://" + services_.settings.git.GITEE_MIRROR_HOST +
                           "/upstream.git -> " + tree.string()))
      << log.text();
}

TEST_F(CloneByBranch, OtherAddressesKeepTheirHostAndUseGerritCredentials) {
  testing::GitHttpServer gerrit(root_ / "srv", "gerrit-user", "gerrit-pass");
  // The host of this address is not the public Gitee host, so it is contacted as it stands and
  // with the other account.
  const HookTaskList row = PatchRow(gerrit.Url("/upstream.git"), "main");
  const int64_t id = AddRow(row);
  ASSERT_TRUE(Process(row));
  ASSERT_TRUE(Settled(id));
  EXPECT_EQ(History(id), "open -> ready");
  EXPECT_TRUE(fs::is_regular_file(HookDir(kXflow) / "main" / "README"));
}

TEST_F(CloneByBranch, FailedCloneFailsThePackageRows) {
  testing::GitHttpServer gerrit(root_ / "srv", "gerrit-user", "gerrit-pass");
  services_.settings.git.GERRIT_PASSWORD = "wrong";
  const HookTaskList row = PatchRow(gerrit.Url("/upstream.git"), "main");
  const int64_t id = AddRow(row);
  // The branch differs but the package is the same, so the failure must reach this row too.
  const int64_t sibling = AddRow(PatchRow(gerrit.Url("/upstream.git"), "other"));  // same package name
  ::testing::internal::CaptureStdout();
  CloneRepositoryByBranch(services_, row);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(History(id), "open -> failed");
  EXPECT_EQ(History(sibling), "open -> failed");
  EXPECT_NE(printed.find("克隆失败: "), std::string::npos) << printed;
  // The bound shows that a wrong password is not tried over and over.
  EXPECT_LE(gerrit.refused(), 3);

  services_.settings.git.GERRIT_PASSWORD = "gerrit-pass";
  // Both rows are opened again so that a second failure can be seen. The password is right now,
  // which leaves the missing branch as the cause.
  db_.Exec("update trel_hook_task_list set status = 'open'");
  const HookTaskList missing = PatchRow(gerrit.Url("/upstream.git"), "no-such-branch");
  CloneRepositoryByBranch(services_, missing);
  EXPECT_EQ(Column(id, "status"), "failed");
}

TEST_F(CloneByBranch, BranchThatLeavesTheWorkflowDirectoryTouchesNothing) {
  testing::GitHttpServer gerrit(root_ / "srv");
  fs::create_directories(root_ / "opt/files/trel/x");
  testing::WriteFile(root_ / "opt/files/trel/x/keep", "precious\n");
  // From hook/80, "../../x" and "a/../../../x" both lead to the directory x made above. An
  // absolute branch would replace the base path when joined, and an empty one would name the
  // workflow directory itself.
  for (const char* branch : {"../../x", "/etc", "", "a/../../../x"}) {
    const HookTaskList row = PatchRow(gerrit.Url("/upstream.git"), branch);
    const int64_t id = AddRow(row);
    CloneRepositoryByBranch(services_, row);
    EXPECT_EQ(Column(id, "status"), "failed") << branch;
    db_.Exec("delete from trel_hook_task_list");
  }
  EXPECT_EQ(testing::ReadFile(root_ / "opt/files/trel/x/keep"), "precious\n");
  EXPECT_FALSE(fs::exists(HookDir(kXflow)));
  // The branch is refused before the server is contacted, not after a download.
  EXPECT_EQ(gerrit.requests(), 0);
}

TEST_F(CloneByBranch, NeverTwoClonesOfOneTargetAtOnce) {
  testing::GitHttpServer gerrit(root_ / "srv");
  // The server's handler reads this flag while the test changes it, so it is atomic. While it is
  // true, the first clone hangs in its request.
  std::atomic<bool> hold{true};
  gerrit.OnRequest([&] {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const HookTaskList row = PatchRow(gerrit.Url("/upstream.git"), "feature/x");
  const int64_t id = AddRow(row);
  testing::LogCapture log;

  std::thread first([&] { CloneRepositoryByBranch(services_, row); });
  // Once the server has seen a request, the first clone is under way, so the calls below really
  // overlap with it.
  ASSERT_TRUE(testing::WaitFor([&] { return gerrit.requests() >= 1; }));
  // The same branch again, and a branch whose directory holds it: both leave
  // at once and change nothing.
  CloneRepositoryByBranch(services_, row);
  HookTaskList parent = row;
  parent.Branch = "feature";
  CloneRepositoryByBranch(services_, parent);
  EXPECT_EQ(log.Count("正在克隆，本次跳过"), 2) << log.text();
  EXPECT_EQ(Column(id, "status"), "open");
  // Still one request: the two skipped calls never reached the server.
  EXPECT_EQ(gerrit.requests(), 1);

  // Must come before the join, since the first clone cannot finish while its request is held.
  hold = false;
  first.join();
  EXPECT_EQ(History(id), "open -> ready");
  EXPECT_TRUE(fs::is_regular_file(HookDir(kXflow) / "feature" / "x" / "patch.diff"));
}

TEST_F(CloneByBranch, LocalRepositoriesOfTheHostAreNotCloned) {
  // The file address and the absolute path lead to the prepared repository under srv, so their
  // failure comes from the form of the address and not from a missing repository.
  for (const std::string& address : {"file://" + (root_ / "srv/upstream.git").string(), (root_ / "srv/upstream.git").string(),
                                    std::string("srv/upstream.git"), std::string("git://127.0.0.1/upstream.git")}) {
    const HookTaskList row = PatchRow(address, "main");
    const int64_t id = AddRow(row);
    CloneRepositoryByBranch(services_, row);
    EXPECT_EQ(Column(id, "status"), "failed") << address;
    db_.Exec("delete from trel_hook_task_list");
  }
  EXPECT_FALSE(fs::exists(HookDir(kXflow) / "main"));
}

TEST(GitSourceFor, RemoteAddressForms) {
  // The scheme is matched without regard to case, and the short form user@host:path counts as
  // remote.
  for (const char* ok : {"http://h/r.git", "HTTPS://h/r.git", "ssh://git@h:29418/r", "git@h:org/r.git", "u@h:r"}) {
    EXPECT_TRUE(IsRemoteGitAddress(ok)) << ok;
  }
  // Rejected are local paths, other schemes and forms that lack a user, host or path. In "./a@b:c"
  // the slash comes before the "@", so it is a path, and git would run the text after "ext::" as a
  // command.
  for (const char* bad : {"", "file:///srv/r.git", "/srv/r.git", "r.git", "./a@b:c", "git://h/r", "http://", "git@h:",
                          "@h:r", "git@:r", "ext::sh -c id"}) {
    EXPECT_FALSE(IsRemoteGitAddress(bad)) << bad;
  }
}

TEST(GitSourceFor, MirrorRewriteAndCredentials) {
  GitSettings git;
  git.GITEE_PUBLIC_HOST = "gitee.com";
  git.GITEE_MIRROR_HOST = "gitee-mirror.internal";
  git.GITEE_USERNAME = "gu";
  git.GITEE_PASSWORD = "gp";
  git.GERRIT_USERNAME = "ru";
  git.GERRIT_PASSWORD = "rp";
  GitSource s = GitSourceFor(git, "https://gitee.com/org/gitee.com.git");
  EXPECT_EQ(s.address, "https://gitee-mirror.internal/org/gitee.com.git");  // the first occurrence only
  EXPECT_EQ(s.user, "gu");
  EXPECT_EQ(s.password, "gp");
  s = GitSourceFor(git, "ssh://gerrit.internal:29418/kernel");
  EXPECT_EQ(s.address, "ssh://gerrit.internal:29418/kernel");
  EXPECT_EQ(s.user, "ru");
  EXPECT_EQ(s.password, "rp");
  // An empty text is found at position 0 of any string, so without a check for it the mirror host
  // would be put in front of the address.
  git.GITEE_PUBLIC_HOST.clear();  // unset: nothing is rewritten
  EXPECT_EQ(GitSourceFor(git, "https://gitee.com/x").address, "https://gitee.com/x");
}

}  // namespace
}  // namespace trel
