/*
 * Exercises CreateDir and CopyFile on a real scratch directory, checking both what ends up on disk
 * and the wording of failures. The fixture makes a new directory before a test and removes it
 * afterwards, so tests share no files. CreateDir failures are read from the returned Status, while
 * CopyFile just returns false and its reason is looked for in the captured log.
 */
#include "pkg/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// A file that cannot be opened reads as an empty string, so callers compare against non-empty
// contents.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so it needs a mutable string, and dir_ is
    // taken from it only after success.
    std::string tmpl = (fs::temp_directory_path() / "pkgfiles-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FilesTest, CreateDir) {
  EXPECT_TRUE(CreateDir((dir_ / "a/b/c").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(CreateDir((dir_ / "a/b/c").string()));  // exists already
  // A doubled and a trailing slash must not produce empty path components.
  EXPECT_TRUE(CreateDir((dir_ / "a//d/").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/d"));

  // The umask belongs to the whole process, so it is fixed for one call and restored at once.
  // Asking for 0777 under 022 gives 0777 & ~022 = 0755.
  const mode_t old = umask(022);
  EXPECT_TRUE(CreateDir((dir_ / "m").string()));
  umask(old);
  EXPECT_EQ(fs::status(dir_ / "m").permissions(), fs::perms(0755));

  Status empty = CreateDir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), " 目录路径不存在");

  std::ofstream(dir_ / "file") << "x";
  // The error names dir_/file, the component that blocks the way, and not the requested file/sub.
  Status under_file = CreateDir((dir_ / "file/sub").string());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().what(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

TEST_F(FilesTest, CreateDirReportsRefusal) {
  // 300 characters exceed the usual 255-byte limit for one name. The extra "x" below it shows that
  // the message stops at the failing parent.
  const std::string too_long = (dir_ / std::string(300, 'n') / "x").string();
  Status s = CreateDir(too_long);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "mkdir " + (dir_ / std::string(300, 'n')).string() + ": file name too long");
  if (geteuid() != 0) {  // root ignores directory permissions
    fs::create_directories(dir_ / "locked");
    // Read and execute without write allows lookups inside the directory but no new entries.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    s = CreateDir((dir_ / "locked/x").string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "mkdir " + (dir_ / "locked/x").string() + ": permission denied");
  }
}

TEST_F(FilesTest, CopyFileTruncatesALongerTarget) {
  std::string payload(300000, '\0');
  // The multiplier 7 is odd, so the bytes cycle through all 256 values, zero and newline included.
  // The old target is three times as long, so leftover 'z' bytes would break the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "src.rpm", std::ios::binary) << payload;
  fs::create_directories(dir_ / "hook");
  std::ofstream(dir_ / "hook/src.rpm", std::ios::binary) << std::string(900000, 'z');

  EXPECT_TRUE(CopyFile((dir_ / "src.rpm").string(), (dir_ / "hook").string(), "src.rpm"));
  EXPECT_EQ(ReadAll(dir_ / "hook/src.rpm"), payload);
  EXPECT_TRUE(CopyFile((dir_ / "src.rpm").string(), (dir_ / "hook/").string(), "copy.rpm"));
  EXPECT_EQ(ReadAll(dir_ / "hook/copy.rpm"), payload);
}

TEST_F(FilesTest, CopyFileOntoItselfKeepsTheBytes) {
  // Source and target are one file here; truncating the target before reading would lose the
  // contents.
  std::ofstream(dir_ / "same.rpm") << "keep me";
  EXPECT_TRUE(CopyFile((dir_ / "same.rpm").string(), dir_.string(), "same.rpm"));
  EXPECT_EQ(ReadAll(dir_ / "same.rpm"), "keep me");
}

TEST_F(FilesTest, CopyFileNameNeverLeavesTheDirectory) {
  std::ofstream(dir_ / "src") << "data";
  fs::create_directories(dir_ / "hook");
  // Joined as given, the name would land two levels above hook, in the parent of dir_, which is
  // where the last check looks.
  EXPECT_TRUE(CopyFile((dir_ / "src").string(), (dir_ / "hook").string(), "../../escaped.rpm"));
  EXPECT_EQ(ReadAll(dir_ / "hook/escaped.rpm"), "data");
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped.rpm"));
}

TEST_F(FilesTest, CopyFileFailuresAreLoggedAndFalse) {
  std::ofstream(dir_ / "src") << "data";
  fs::create_directories(dir_ / "a-dir");
  struct Case {
    fs::path source, dir;
    std::string name, logged;
  } cases[] = {
      {dir_ / "missing", dir_, "x",
       (dir_ / "missing").string() + " 文件打开失败，错误原因为：open " + (dir_ / "missing").string() +
           ": no such file or directory"},
      {dir_ / "src", dir_ / "no-such-dir", "x",
       (dir_ / "no-such-dir/x").string() + " 文件创建失败, 错误原因为：open " + (dir_ / "no-such-dir/x").string() +
           ": no such file or directory"},
      {dir_ / "a-dir", dir_, "x", (dir_ / "x").string() + " 文件写入数据失败, 错误原因为："},
      {dir_ / "src", dir_, "..", dir_.string() + "/ 文件创建失败, 错误原因为：open "},
  };
  // The cases fail at opening the source, creating the target, and moving data, since a directory
  // can be opened for reading but not read. The last one leaves no file name after "..".
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(CopyFile(c.source.string(), c.dir.string(), c.name)) << c.logged;
    EXPECT_TRUE(log.Contains("[error] " + c.logged)) << log.text();
  }
}

}  // namespace
}  // namespace trel
