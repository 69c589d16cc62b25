/*
 * Writes small YAML texts to a temporary file and checks both the parsed JobFile and the text sent
 * to standard output. InitYamlConfig prints its errors and the skip list and still returns a
 * JobFile, while ReadJobFile hands back an empty result on failure. Since the first one prints as
 * it reads, a test has to start the stdout capture before the call.
 */
#include "core/job_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trel {
namespace {

class JobFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a reader.
    std::ofstream(path_) << text;
    return path_.string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  // The process id keeps test programs running at the same time off each other's file.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("trel-jobs-" + std::to_string(::getpid()) + ".yaml");
};

TEST_F(JobFileTest, KeepsJobsInFileOrderAndPrintsTheSkipList) {
  ::testing::internal::CaptureStdout();
  JobFile f = InitYamlConfig(Write(
      "trel_hook:\n  corn_job:\n    - job_name: HookUnzipTask\n      job_time: 30s\n"
      "    - job_name: HookDeliverTask\n      job_time: 1m\n"
      "  compatibility_jump:\n    - kernel\n    - glibc\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[kernel glibc]\n");
  ASSERT_EQ(f.corn_job.size(), 2u);
  EXPECT_EQ(f.corn_job[0].JobName, "HookUnzipTask");
  EXPECT_EQ(f.corn_job[0].JobTime, "30s");
  EXPECT_EQ(f.corn_job[1].JobName, "HookDeliverTask");
  EXPECT_EQ(f.compatibility_jump, (std::vector<std::string>{"kernel", "glibc"}));
}

TEST_F(JobFileTest, MissingSkipListPrintsEmptyBrackets) {
  ::testing::internal::CaptureStdout();
  JobFile f = InitYamlConfig(Write("trel_hook:\n  corn_job: []\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[]\n");
  EXPECT_TRUE(f.corn_job.empty());
}

TEST_F(JobFileTest, UnreadableOrMalformedFile) {
  ::testing::internal::CaptureStdout();
  JobFile missing = InitYamlConfig("/nonexistent/config.yaml");
  std::string out = ::testing::internal::GetCapturedStdout();
  // A search backwards from position 0 can only match at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(out.rfind("Error reading config file: ", 0), 0u) << out;
  // These four characters are the line feed ending the error message and the "[]" line: the skip
  // list is printed even after a failed read.
  EXPECT_EQ(out.substr(out.size() - 4), "\n[]\n");

  ::testing::internal::CaptureStdout();
  JobFile broken = InitYamlConfig(Write("trel_hook: [unclosed\n"));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error reading config file: ", 0), 0u) << out;
  EXPECT_TRUE(broken.corn_job.empty());
}

TEST_F(JobFileTest, UndecodableJobListGoesOnWithEmptyList) {
  ::testing::internal::CaptureStdout();
  // Only corn_job has the wrong shape here. The two lists are decoded separately, so the skip list
  // survives the error.
  JobFile f = InitYamlConfig(Write("trel_hook:\n  corn_job: notalist\n  compatibility_jump: [a]\n"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error unmarshaling corn_job: ", 0), 0u) << out;
  EXPECT_NE(out.find("[a]\n"), std::string::npos);
  EXPECT_TRUE(f.corn_job.empty());
  EXPECT_EQ(f.compatibility_jump, std::vector<std::string>{"a"});
}

TEST_F(JobFileTest, ReloadReaderReportsErrorsInsteadOfPrinting) {
  EXPECT_FALSE(ReadJobFile(Write("trel_hook: [")).has_value());
  // InitYamlConfig goes on with an empty list for such a value; here it fails the whole read.
  EXPECT_FALSE(ReadJobFile(Write("trel_hook:\n  corn_job: 5\n")).has_value());
  auto ok = ReadJobFile(Write("trel_hook:\n  corn_job:\n    - job_name: A\n      job_time: 2s\n"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->corn_job.at(0).JobTime, "2s");
}

}  // namespace
}  // namespace trel
