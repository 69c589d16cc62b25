#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trel {
namespace {

Settings FromText(const std::string& text) {
  Settings s;
  // An ASSERT macro returns without a value, so it cannot be used in a function that returns
  // Settings.
  EXPECT_TRUE(LoadSettingsFromText(text, s));
  return s;
}

TEST(Settings, MissingFilePrintsMessageWithoutLineEndAndLeavesEverythingEmpty) {
  ::testing::internal::CaptureStdout();
  Settings s = InitConfig("/nonexistent/config.ini");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "配置文件读取失败，请检查配置文件！");
  EXPECT_EQ(s.server.PORT, "");
  // 0 rather than the default of 10: defaults are applied only when a file has been parsed.
  EXPECT_EQ(s.log.LOG_MAX_SIZE, 0);
  EXPECT_FALSE(s.log.IS_STDOUT);
  EXPECT_EQ(s.jenkins.JENKINS_PORT, 0);
}

TEST(Settings, MalformedFileIsTreatedAsUnreadable) {
  const auto path = std::filesystem::temp_directory_path() / "trel-bad.ini";
  // The section header lacks its closing bracket, so parsing fails although the file can be read.
  std::ofstream(path) << "[server\nPORT=1\n";
  ::testing::internal::CaptureStdout();
  Settings s = InitConfig(path.string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "配置文件读取失败，请检查配置文件！");
  EXPECT_EQ(s.server.PORT, "");
  std::filesystem::remove(path);
}

TEST(Settings, DefaultsApplyToMissingAndEmptyKeys) {
  Settings s = FromText("[server]\nPORT =\n[log]\nLOG_MAX_SIZE = abc\n");
  EXPECT_EQ(s.server.PORT, "8080");
  EXPECT_EQ(s.pgsql.DATABASE_PORT, "5432");
  EXPECT_EQ(s.log.LOG_MAX_SIZE, 10);
  EXPECT_EQ(s.log.LOG_MAX_BACKUP, 6);
  EXPECT_EQ(s.log.LOG_MAX_AGE, 30);
  EXPECT_EQ(s.jenkins.JENKINS_PORT, 8085);
  EXPECT_EQ(s.pgsql.NAME, "");
  EXPECT_EQ(s.pgsql.MAX_BUSY_CONNS, 16);
  EXPECT_EQ(s.hook.LICENSE_LOGIN_WAIT_SECONDS, 5);
  // Bounds that cannot be zero: zero or less is the default.
  Settings zero = FromText("[pgsql]\nMAX_BUSY_CONNS = 0\n[hook]\nLICENSE_LOGIN_WAIT_SECONDS = -1\n");
  EXPECT_EQ(zero.pgsql.MAX_BUSY_CONNS, 16);
  EXPECT_EQ(zero.hook.LICENSE_LOGIN_WAIT_SECONDS, 5);
  Settings set = FromText("[pgsql]\nMAX_BUSY_CONNS = 8\n[hook]\nLICENSE_LOGIN_WAIT_SECONDS = 2\n");
  EXPECT_EQ(set.pgsql.MAX_BUSY_CONNS, 8);
  EXPECT_EQ(set.hook.LICENSE_LOGIN_WAIT_SECONDS, 2);
}

TEST(Settings, ReadsEveryKeyOfItsSection) {
  Settings s = FromText(
      "[server]\nPORT=9000\nALLOW_ORIGINS = https://a.example, https://b.example\n"
      "[pgsql]\nNAME=trel\nDATABASE_HOST=db\nDATA_AK=svc\nDATA_SK=c2VjcmV0\n"
      "[log]\nLOG_LEVEL=warn\nIS_STDOUT=yes\nIS_STACK_TRACE=maybe\n"
      "[koji]\nKOJI_INNER_ADDR=http://koji.inner\nKOJI_BPSK=YnA=\n"
      "[git]\nGITEE_MIRROR_HOST=mirror.local\n");
  EXPECT_EQ(s.server.PORT, "9000");
  // The setting keeps the raw text; SplitList cuts it at the commas and trims the blanks.
  EXPECT_EQ(SplitList(s.server.ALLOW_ORIGINS), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(s.pgsql.DATA_SK, "secret");
  EXPECT_EQ(s.log.LOG_LEVEL, "warn");
  EXPECT_TRUE(s.log.IS_STDOUT);
  EXPECT_FALSE(s.log.IS_STACK_TRACE);
  EXPECT_EQ(s.koji.KOJI_INNER_ADDR, "http://koji.inner");
  // The encoded value ends in '=' itself, so only the first '=' of a line may separate key from
  // value.
  EXPECT_EQ(s.koji.KOJI_BPSK, "bp");
  EXPECT_EQ(s.git.GITEE_MIRROR_HOST, "mirror.local");
}

TEST(Settings, LongValuesAreNotCut) {
  // Guards against a reader with a fixed line length, which would shorten the value without an
  // error.
  Settings s = FromText("[hook]\nLICENSE_USERNAME=" + std::string(3000, 'u') + "\n");
  EXPECT_EQ(s.hook.LICENSE_USERNAME.size(), 3000u);
}

TEST(Settings, IntegerForms) {
  // 99 is the fallback, so it marks the forms that are rejected. A leading 0 means octal: 017 is 8
  // + 7 = 15, and 08 fails because 8 is no octal digit. One underscore may stand between digits or
  // after a prefix, but not first, last or doubled.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"42", 42},       {"-7", -7},        {"+7", 7},          {"0x1F", 31},     {"0X1f", 31},
      {"0o17", 15},     {"017", 15},       {"0b101", 5},       {"1_000", 1000},  {"0x_1F", 31},
      {"0", 0},         {"", 99},          {"abc", 99},        {"1__0", 99},     {"_1", 99},
      {"1_", 99},       {"08", 99},        {"0x", 99},         {"1.5", 99},      {" 5", 99},
      {"9223372036854775807", INT64_MAX},  {"9223372036854775808", 99},          {"-9223372036854775808", INT64_MIN},
  };
  // Values outside the 64-bit range give the fallback and are not clamped: 9223372036854775807 is
  // accepted, and one more gives 99.
  for (const Case& c : cases) EXPECT_EQ(ParseIntSetting(c.text, 99), c.want) << c.text;
}

TEST(Settings, FlagSpellings) {
  for (const char* t : {"1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    EXPECT_TRUE(ParseFlagSetting(t)) << t;
  }
  // Spellings are matched against a fixed list, not by ignoring case: "y" is true, but "Y" and
  // "tRuE" are not. Unknown text is false and no error.
  for (const char* f : {"0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "maybe",
                        "", "tRuE", "Y"}) {
    EXPECT_FALSE(ParseFlagSetting(f)) << f;
  }
}

TEST(Settings, Base64DecodingDropsLineFeeds) {
  EXPECT_EQ(base64ToStr("cGFzc3dvcmQK"), "password");   // "password\n"
  EXPECT_EQ(base64ToStr("YQpiCmM="), "abc");            // "a\nb\nc"
  EXPECT_EQ(base64ToStr("YWJj\nZGVm"), "abcdef");       // line breaks in the encoded text are skipped
  EXPECT_EQ(base64ToStr(""), "");
}

TEST(Settings, Base64ErrorIsPrintedOnItsOwnLineAndOtherKeysStillRead) {
  ::testing::internal::CaptureStdout();
  // The first value breaks at the blank, which is byte 3. The last one is an incomplete group of
  // four, reported at the group's start, byte 0. A value that fails to decode is left empty.
  Settings s = FromText("[koji]\nKOJI_SK=not base64!\nKOJI_BPSK=YWJj\n[git]\nGITEE_PASSWORD=YWJ\n");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "illegal base64 data at input byte 3\nillegal base64 data at input byte 0\n");
  EXPECT_EQ(s.koji.KOJI_SK, "");
  EXPECT_EQ(s.koji.KOJI_BPSK, "abc");
  EXPECT_EQ(s.git.GITEE_PASSWORD, "");
}

TEST(Settings, Base64PaddingIsRequired) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(base64ToStr("YQ"), "");
  EXPECT_EQ(base64ToStr("YQ=="), "a");
  EXPECT_EQ(base64ToStr("YWI="), "ab");
  // Padding ends the data, so a second encoded value after it makes the whole text invalid.
  EXPECT_EQ(base64ToStr("YQ==YQ=="), "");
  ::testing::internal::GetCapturedStdout();
}

TEST(Settings, ListSplitting) {
  // Items are trimmed first and then dropped if empty, so " , " yields no items at all.
  EXPECT_EQ(SplitList(" a , ,b,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList(" , ").empty());
}

TEST(Settings, IniSyntax) {
  // Mixes CRLF and LF line ends, both comment signs, and ':' as well as '=' after a key.
  Settings s = FromText(
      "; comment\n# another\n[server]\r\nPORT = 9090 ; inline comment\r\nHOST_IP: 10.0.0.1\n"
      "[hook]\nINNER_TEST_URL = \"http://x/#frag\"\n");
  EXPECT_EQ(s.server.PORT, "9090");
  EXPECT_EQ(s.server.HOST_IP, "10.0.0.1");
  // Inside quotes a '#' belongs to the value and starts no comment; the quotes themselves are
  // removed.
  EXPECT_EQ(s.hook.INNER_TEST_URL, "http://x/#frag");
}

TEST(Settings, CheckRunLimitsTakeTheirDefaultUnlessPositive) {
  Settings set = FromText("[hook]\nCHECK_MEMORY_MB = 512\nCHECK_CPU_SECONDS = 0x10\nCHECK_TIME_SECONDS = 30\n");
  EXPECT_EQ(set.hook.CHECK_MEMORY_MB, 512);
  EXPECT_EQ(set.hook.CHECK_CPU_SECONDS, 16);
  EXPECT_EQ(set.hook.CHECK_TIME_SECONDS, 30);
  Settings fallback = FromText("[hook]\nCHECK_MEMORY_MB = 0\nCHECK_CPU_SECONDS = -5\nCHECK_TIME_SECONDS = soon\n");
  EXPECT_EQ(fallback.hook.CHECK_MEMORY_MB, 8192);
  EXPECT_EQ(fallback.hook.CHECK_CPU_SECONDS, 7200);
  EXPECT_EQ(fallback.hook.CHECK_TIME_SECONDS, 7200);
}

}  // namespace
}  // namespace trel
