/*
 * Checks the removal of leftover files on a real directory tree. Each test lays out files with Put
 * in a directory of its own, runs one removal, then compares the returned count and what is left.
 */
#include "core/leftovers.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An age of zero leaves the fresh modification time; a larger one back-dates the file, so no test
// has to wait.
void Put(const fs::path& path, std::chrono::hours age = 0h) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  if (age > 0h) fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(Leftovers, OnlyStalePartFilesOfTheirKindWithinTheDepthGo) {
  testing::TempDir dir("leftovers");
  testing::TempDir elsewhere("elsewhere");
  const fs::path d = dir.path();
  // Name and age both qualify for removal, so this file survives only if the link to its directory
  // is not followed.
  Put(elsewhere.path() / ".answer-1.part", 2h);
  struct Case {
    const char* path;
    std::chrono::hours age;
    bool goes;
  } cases[] = {
      {".answer-a.part", 2h, true},         {".answer-b.part", 0h, false},  // still being written, maybe elsewhere
      {"1/.answer-c.part", 2h, true},       {"1/2/3/.answer-d.part", 2h, true},
      {"1/2/3/4/.answer-e.part", 2h, false},  // below the depth
      {".upload-f.part", 2h, false},        {".answer-g.html", 2h, false}, {"report.part", 2h, false},
  };
  for (const Case& c : cases) Put(d / c.path, c.age);
  fs::create_symlink(elsewhere.path(), d / "link");  // never followed
  // The three are a, c and d: 1/2/3 is the third level down, 1/2/3/4 one too deep.
  EXPECT_EQ(RemoveStaleParts(d.string(), ".answer-", 3, 1h), 3);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(d / c.path), !c.goes) << c.path;
  EXPECT_TRUE(fs::exists(elsewhere.path() / ".answer-1.part"));
  EXPECT_EQ(RemoveStaleParts((d / "missing").string(), ".answer-", 3, 1h), 0);
}

TEST(Leftovers, TheSpoolIsEmptiedWhateverItHolds) {
  testing::TempDir dir("spool");
  Put(dir.path() / ".upload-0.part");
  Put(dir.path() / "odd/nested");
  // Two, not three: the directory odd and the file inside it do not both count.
  EXPECT_EQ(EmptySpool(dir.path().string()), 2);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(EmptySpool((dir.path() / "missing").string()), 0);
}

}  // namespace
}  // namespace trel
