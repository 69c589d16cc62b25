// The private login file that carries a build-system account to the client.

#include "koji/login_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KojiLoginFile, PrivateFileInAPrivateDirectoryRemovedAtTheEnd) {
  const mode_t old_umask = ::umask(0);  // the file must not inherit a loose umask
  std::string path;
  {
    Result<KojiLoginFile> file = KojiLoginFile::Create({.user = "bp-user", .password = "p%ss w0rd"});
    ASSERT_TRUE(file) << file.error().what();
    path = file->path();
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(fs::path(path).parent_path()), 0700u);
    EXPECT_EQ(testing::ReadFile(path),
              "[koji]\nauthtype = password\nuser = bp-user\npassword = p%%ss w0rd\n");

    KojiLoginFile moved = std::move(*file);  // the moved-from object removes nothing
    file = Fail("gone");
    EXPECT_TRUE(fs::exists(path));
  }
  ::umask(old_umask);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST(KojiLoginFile, LineBreaksAreRefusedAndLeaveNothing) {
  for (const KojiAccount& account : {KojiAccount{.user = "u\n[other]", .password = "p"},
                                     KojiAccount{.user = "u", .password = "p\r\nuser = admin"}}) {
    Result<KojiLoginFile> file = KojiLoginFile::Create(account);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().what(), "koji login file: the user name or password holds a line break");
    EXPECT_EQ(file.error().what().find("admin"), std::string::npos);
  }
}

}  // namespace
}  // namespace trel
