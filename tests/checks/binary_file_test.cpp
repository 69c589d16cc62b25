// Binary-file detection: the byte classes, the archive endings, the walk over
// an unpack directory, and HookSourcePackageBinaryCheck's verdicts.

#include "checks/binary_file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/checks.h"
#include "checks/source_archive.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// The bytes are a std::string so that a case can contain NUL; such cases must pass the length
// explicitly.
struct BytesCase {
  const char* label;
  std::string bytes;
  bool binary;
};
// gtest finds this function by argument lookup and prints the label instead of dumping the raw
// object.
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.label; }

class ByteClasses : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ByteClasses, Judge) { EXPECT_EQ(IsBinaryPrefix(GetParam().bytes), GetParam().binary); }

// The cases fix three classes. One byte such as 0x00, 0x06, 0x0E or 0x1B makes the text binary
// whatever surrounds it. 0x07, 0x08, 0x0B and 0x0C are neutral: alone they give binary, with a
// single text byte they do not. Everything from 0x7F up is text, so the PNG signature is binary
// because of its 0x1A, not its 0x89.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ByteClasses,
    ::testing::Values(BytesCase{"empty", "", false}, BytesCase{"ASCII text", "hello\tworld\r\n", false},
                      BytesCase{"NUL", std::string("ab\0cd", 5), true}, BytesCase{"0x06", "abc\x06", true},
                      BytesCase{"0x0E", "\x0e", true}, BytesCase{"0x1F", "text\x1f", true},
                      BytesCase{"ANSI colour escape", "\x1b[31mred\x1b[0m\n", true},
                      BytesCase{"form feeds only", "\x0c\x0c\x0c", true},
                      BytesCase{"neutral bytes only", "\x07\x08\x0b\x0c", true},
                      BytesCase{"neutral bytes with text", "\x07\x08\x0b\x0c a", false},
                      BytesCase{"DEL is text", "\x7f", false}, BytesCase{"UTF-8 Chinese", "中文说明\n", false},
                      BytesCase{"high bytes are text", "\x80\xff", false},
                      BytesCase{"PNG signature", "\x89PNG\r\n\x1a\n", true}));

TEST(SourceArchive, EndingsAreCaseSensitive) {
  // Only the ending counts, so ".zip" with nothing before it qualifies.
  for (const char* name : {"foo-1.0.tar.gz", "a.tar.bz", "a.tar.bz2", "a.tar.xz", "a.tgz", "a.zip", ".zip"}) {
    EXPECT_TRUE(CheckIsTarFile(name)) << name;
  }
  // "tgz" lacks the dot, and "a.zip.sig" has its archive ending in the middle. Since .tar.lz and
  // .jar are not accepted, the walk judges such files by content.
  for (const char* name : {"foo-1.0.tar.lz", "foo.jar", "a.TAR.GZ", "a.ZIP", "a.tar", "a.gz", "a.zip.sig", "tgz"}) {
    EXPECT_FALSE(CheckIsTarFile(name)) << name;
  }
}

// The unpack directory of the walk tests.
void FillDirectory(const fs::path& d) {
  // The content holds a NUL and would count as binary; the file stays out of the result because of
  // its name.
  WriteFile(d / "foo-1.0.tar.gz", std::string("\x1f\x8b\x08\x00", 4));
  WriteFile(d / "foo.spec", "Name: foo\n");
  WriteFile(d / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  WriteFile(d / "foo.jar", std::string("PK\x03\x04\x14\0", 6));
  WriteFile(d / "foo-1.0.tar.lz", std::string("LZIP\x01", 5));
  // Eight NUL bytes would be reported under any ordinary name, so these files show that the three
  // endings are passed over.
  for (const char* skipped : {"foo.upd", "build.log", "result.fpr"}) WriteFile(d / skipped, std::string(8, '\0'));
  // Binary content one level down, which must not be reported because the walk stays at the top
  // level.
  WriteFile(d / "sub" / "hidden.bin", std::string(8, '\0'));
  WriteFile(d / "empty", "");
  // The NUL sits at offset 1024, behind 1024 text bytes. The file is expected to pass as text, so
  // the judged prefix must not reach that far.
  WriteFile(d / "late-nul.txt", std::string(1024, 'a') + std::string(1, '\0'));
  WriteFile(d / "readme-zh.txt", "这是一个说明文件。\n");
  WriteFile(d / "ansi.txt", "\x1b[1mbold\x1b[0m\n");
  WriteFile(d / "formfeeds", "\x0c\x0c");
  WriteFile(d / "b.bin", std::string(4, '\x01'));
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // would become part of it.
  WriteFile(d / "a.out", "\x7f" "ELF\x02\x01\x01");
  // Never opened: links (even to binary files or out of the tree) and a pipe
  // (opening it would wait for a writer).
  fs::create_symlink(d / "b.bin", d / "link-to-binary");
  // Following this link would yield endless NUL bytes.
  fs::create_symlink("/dev/zero", d / "link-to-device");
  fs::create_symlink(d / "nowhere", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
  fs::create_symlink(d / "sub", d / "link-to-dir");
}

TEST(CheckFileIsBinaryTest, TopLevelFilesByName) {
  testing::TempDir dir("binwalk");
  // An ASSERT inside the helper leaves only the helper, so this wrapper is what stops the test on
  // an incomplete directory.
  ASSERT_NO_FATAL_FAILURE(FillDirectory(dir.path()));
  ::testing::internal::CaptureStdout();
  const BinaryScan scan = CheckFileIsBinary(dir.path().string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(scan.error);
  // The names come back sorted, although b.bin was created before a.out.
  EXPECT_EQ(scan.names, (std::vector<std::string>{"a.out", "ansi.txt", "b.bin", "foo-1.0.tar.lz", "foo.jar",
                                                  "formfeeds", "logo.png"}));
  std::string expected;
  for (const std::string& name : scan.names) expected += "Binary file: " + (dir.path() / name).string() + "\n";
  EXPECT_EQ(out, expected);
}

TEST(CheckFileIsBinaryTest, MissingDirectory) {
  testing::TempDir dir("binwalk");
  const std::string missing = (dir.path() / "gone").string();
  ::testing::internal::CaptureStdout();
  const BinaryScan scan = CheckFileIsBinary(missing);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "not found: " + missing + "\n");
  ASSERT_TRUE(scan.error);
  EXPECT_EQ(scan.error->what(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(scan.names.empty());

  // A file where the directory should be.
  WriteFile(dir.path() / "file", "x");
  EXPECT_EQ(CheckFileIsBinary((dir.path() / "file").string()).error->what(),
            "open " + (dir.path() / "file").string() + ": not a directory");
}

// Runs `body` in a child process without root's right to read any file
// (as nobody when the test runs as root); returns the child's exit status.
int RunUnprivileged(const std::function<int()>& body) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Exit status 90 keeps a failed switch apart from the results of body.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    const int rc = body();
    // _exit does not flush stdio buffers, so without this line the child's output could be lost.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as 100 plus its number, so signal 11 gives 111 and cannot pass
  // for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// a.out (binary), b.txt (unreadable), c.bin (binary, never reached).
fs::path UnreadableTree(const testing::TempDir& dir) {
  const fs::path d = dir.path() / "tree";
  WriteFile(d / "a.out", std::string(4, '\0'));
  WriteFile(d / "b.txt", "text\n");
  WriteFile(d / "c.bin", std::string(4, '\0'));
  fs::permissions(d / "b.txt", fs::perms::none);
  // The child may run as another user, so others get the right to list and enter the temporary
  // directory.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  return d;
}

TEST(CheckFileIsBinaryTest, StopsAtTheFirstUnreadableFile) {
  testing::TempDir dir("binwalk");
  const fs::path d = UnreadableTree(dir);
  const std::string b = (d / "b.txt").string();
  // A failed EXPECT in the child would not reach the parent's test result, so each check has its
  // own exit status: 1 for the names, 2 for the error, 3 for the log line.
  const int rc = RunUnprivileged([&] {
    testing::LogCapture log;
    const BinaryScan scan = CheckFileIsBinary(d.string());
    if (scan.names != std::vector<std::string>{"a.out"}) return 1;
    if (!scan.error || scan.error->what() != "open " + b + ": permission denied") return 2;
    if (!log.Contains("[error] 打开文件" + b + " 异常，错误原因为: IO error - open " + b + ": permission denied")) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

class SourcePackageBinary : public testing::HookFixture {
 protected:
  // Runs the check on a running row with the given unpack directory.
  int64_t RunCheck(const std::string& unzip_path, const std::string& is_commerce = "") {
    HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm", "HookSourcePackageBinaryCheck");
    row.Status = kStatusRunning;
    row.IsCommerce = is_commerce;
    row.HookDetails = "untouched";
    row.Id = AddRow(row);
    HookParam param = prepareHookParam(row);
    param.FileUnZipPath = unzip_path;
    CheckContext ctx("HookSourcePackageBinaryCheck", param, services_);
    HookSourcePackageBinaryCheck(param, ctx);
    Record(param, ctx.Outcome());
    return *row.Id;
  }
  std::vector<std::string> VerdictOf(int64_t id) {
    return {Column(id, "hook_result"), Column(id, "status"), Column(id, "hook_details")};
  }
};

TEST_F(SourcePackageBinary, Verdicts) {
  const fs::path clean = root_ / "clean";
  // The archive and the nested file both contain NULs, yet the verdict must be a pass: one is
  // excluded by its ending, the other by its depth.
  WriteFile(clean / "foo-1.0.tar.gz", std::string(4, '\0'));
  WriteFile(clean / "foo.spec", "Name: foo\n");
  WriteFile(clean / "sub" / "x.bin", std::string(4, '\0'));
  EXPECT_EQ(VerdictOf(RunCheck(clean.string())), (std::vector<std::string>{"通过", "closed", ""}));

  const fs::path found = root_ / "found";
  WriteFile(found / "b.bin", std::string(4, '\0'));
  WriteFile(found / "a.out", std::string(4, '\x02'));
  WriteFile(found / "foo.spec", "Name: foo\n");
  EXPECT_EQ(VerdictOf(RunCheck(found.string())),
            (std::vector<std::string>{"未通过", "failed", "检测到如下二进制文件:a.out, b.bin"}));

  // A commercial selection is not looked at, even without a directory.
  EXPECT_EQ(VerdictOf(RunCheck((root_ / "none").string(), "0")),
            (std::vector<std::string>{"通过", "closed", "商业软件选型二进制包不进行二进制文件检测"}));

  // Capturing starts only here, so the log line below cannot come from the earlier cases.
  testing::LogCapture log;
  const std::string missing = (root_ / "none").string();
  EXPECT_EQ(VerdictOf(RunCheck(missing)),
            (std::vector<std::string>{"未通过", "failed", "open " + missing + ": no such file or directory"}));
  EXPECT_TRUE(log.Contains("[error] Error:open " + missing + ": no such file or directory")) << log.text();
  EXPECT_EQ(VerdictOf(RunCheck("")), (std::vector<std::string>{"未通过", "failed", "open : no such file or directory"}));
}

// An unreadable file ends the check with its error, even after a binary file
// was found; later files are not examined.
TEST_F(SourcePackageBinary, UnreadableFileFailsWithItsError) {
  testing::TempDir dir("binwalk");
  const fs::path d = UnreadableTree(dir);
  HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm", "HookSourcePackageBinaryCheck");
  row.Status = kStatusRunning;
  row.Id = AddRow(row);
  HookParam param = prepareHookParam(row);
  param.FileUnZipPath = d.string();
  const std::string conninfo = db_.conninfo();
  ::testing::internal::CaptureStdout();
  const int rc = RunUnprivileged([&] {
    Services services;
    auto opened = Db::Open(conninfo);
    if (!opened) return 1;
    services.db = *opened;
    CheckContext ctx("HookSourcePackageBinaryCheck", param, services);
    HookSourcePackageBinaryCheck(param, ctx);
    if (ctx.Outcome()) WriteHookResult(*services.db, param, "test", *ctx.Outcome());
    return 0;
  });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  const std::string b = (d / "b.txt").string();
  EXPECT_EQ(VerdictOf(*row.Id), (std::vector<std::string>{"未通过", "failed", "open " + b + ": permission denied"}));
  EXPECT_EQ(out, "Binary file: " + (d / "a.out").string() + "\nError reading file: open " + b +
                     ": permission denied\n");
}

}  // namespace
}  // namespace trel
