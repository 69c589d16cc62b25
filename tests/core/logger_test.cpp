/*
 * Checks logging from the text of one message up to the files on disk. The first tests call the
 * formatting helpers directly and compare exact strings. The fixture tests pass settings to
 * InitLogger, write through the TLOG macros and read the resulting files back, while two others
 * drive RotatingFileSink without the global logger. The macros write to the logger installed last,
 * so a fixture test that logs calls InitLogger first.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log_format.h"
#include "core/rotating_file_sink.h"

namespace trel {
namespace fs = std::filesystem;
namespace {

// Directory iteration has no defined order; sorting lets the tests rely on the first and last
// entry.
std::vector<fs::path> LogFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggerFileTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart, and the removal clears
  // what an earlier one with that id left. The directory is not created here, so InitLogger has to
  // do it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trel-log-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sizes are in MiB and ages in days. Tests override just the fields they are about.
  LogSettings Defaults() {
    LogSettings s;
    s.LOG_MAX_SIZE = 10;
    s.LOG_MAX_BACKUP = 6;
    s.LOG_MAX_AGE = 30;
    return s;
  }
  fs::path dir_;
};

TEST(LogForms, PlainPutsBlanksOnlyBetweenNonTextOperands) {
  // Text on either side suppresses the blank: 1 and 2 are parted, 2 and "x" are not. An Error
  // counts as non-text, so two of them are parted, yet one after a string is not. Line, in
  // contrast, puts a blank between its operands whatever they are.
  EXPECT_EQ(Plain("GetStatusIsReady error, reason: ", Error("boom")), "GetStatusIsReady error, reason: boom");
  EXPECT_EQ(Plain("a", "b"), "ab");
  EXPECT_EQ(Plain(1, 2, "x", 3), "1 2x3");
  EXPECT_EQ(Plain(Error("e1"), Error("e2")), "e1 e2");
  EXPECT_EQ(Line("队列为空"), "队列为空");
  EXPECT_EQ(Line("a", 1, Error("b")), "a 1 b");
}

TEST(LogForms, OutsideValuesStayOneLine) {
  EXPECT_EQ(LogSafe("foo-1.0-1.src.rpm"), "foo-1.0-1.src.rpm");
  EXPECT_EQ(LogSafe("x\n2099-01-01 [ERROR] forged"), "x\\n2099-01-01 [ERROR] forged");
  // The explicit length of 12 keeps the embedded NUL, at which a plain literal would end.
  EXPECT_EQ(LogSafe(std::string("a\r\tb\x1b[31m\x7f\0z", 12)), "a\\r\\tb\\x1b[31m\\x7f\\x00z");
  EXPECT_EQ(LogSafe("包名-1.0"), "包名-1.0");  // UTF-8 untouched
}

TEST(LogForms, OutsideValuesLoseTheirC1Controls) {
  // The literals are split because a hex escape takes every hex digit that follows: "\x9b2J" would
  // read the 2 as part of the escape. In UTF-8 the C1 controls are c2 80 to c2 9f, so c2 a0 is the
  // first character past them.
  EXPECT_EQ(LogSafe("a\xc2\x9b" "2J\xc2\xa0" "b"), "a\\xc2\\x9b2J\xc2\xa0" "b");  // CSI escaped, NBSP kept
}

// A message with line breaks stays one record: each line after the first is
// indented, and the control characters that could move the cursor are escaped.
TEST(LogLayout, MessagesStayInsideTheirRecord) {
  // Tabs pass unescaped here, unlike in LogSafe. A line break that ends the message gets no tab
  // after it, but an empty line in the middle does. A c2 with no byte after it is left as it is.
  struct Case {
    std::string message, want;
  } cases[] = {
      {"plain", "plain"},
      {"+ umask 022\n+ cd BUILD\n", "+ umask 022\n\t+ cd BUILD\n"},
      {"ok\n1999-01-01 00:00:00.000\tINFO\tx.go:1\tPASSED-FORGED",
       "ok\n\t1999-01-01 00:00:00.000\tINFO\tx.go:1\tPASSED-FORGED"},
      {"a\n\nb", "a\n\t\n\tb"},
      {"cr\r1999-01-01 forged", "cr\\r1999-01-01 forged"},
      {std::string("\x1b[2K\x7f\0\tz", 8), "\\x1b[2K\\x7f\\x00\tz"},
      {"\xc2\x85next\xc2\xa9 包", "\\xc2\\x85next\xc2\xa9 包"},
      {"ends in \xc2", "ends in \xc2"},
  };
  for (const Case& c : cases) {
    spdlog::memory_buf_t out;
    AppendContainedMessage(c.message, out);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want) << c.message;
  }
}

TEST(LogLayout, AForgedRecordInAMessageIsAContinuationLine) {
  std::ostringstream stream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  spdlog::logger logger("layout", sink);
  logger.set_formatter(MakeLineFormatter(false));
  logger.info("check output: ok\n1999-01-01 00:00:00.000\tINFO\tpipeline/deliver.cpp:25\tPASSED-FORGED\n");
  const std::string text = stream.str();
  // The source is ":0" because logger.info is called without a location. Of the two final line
  // breaks the first belongs to the message and the second ends the record.
  const std::regex layout(R"(\d{4}-\d{2}-\d{2} [\d:.]{12}\tINFO\t:0\tcheck output: ok\n)"
                          R"(\t1999-01-01 00:00:00\.000\tINFO\tpipeline/deliver\.cpp:25\tPASSED-FORGED\n\n)");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(LogForms, DurationsPrintWithUnits) {
  using namespace std::chrono;
  // From a minute up, the smaller units are printed even when zero, as in 2h0m0s; 3661 s is 3600 +
  // 60 + 1, hence 1h1m1s. Below a second the unit itself shrinks.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"},           {60s, "1m0s"},         {120s, "2m0s"},          {600s, "10m0s"},
               {7200s, "2h0m0s"},    {90s, "1m30s"},        {1500ms, "1.5s"},        {300ms, "300ms"},
               {1us, "1µs"},         {5ns, "5ns"},          {3661s, "1h1m1s"},       {-2s, "-2s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(LogLevels, NamesInEitherCaseAndTheParserError) {
  // An empty name is not an error but means info.
  EXPECT_EQ(*ParseLogLevel(""), spdlog::level::info);
  EXPECT_EQ(*ParseLogLevel("warn"), spdlog::level::warn);
  EXPECT_EQ(*ParseLogLevel("WARN"), spdlog::level::warn);
  EXPECT_EQ(*ParseLogLevel("Info"), spdlog::level::info);
  EXPECT_EQ(*ParseLogLevel("dEBug"), spdlog::level::debug);
  auto bad = ParseLogLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unrecognized level: \"verbose\"");
}

TEST_F(LoggerFileTest, UnknownLevelPrintsTheMessageAndFails) {
  LogSettings s = Defaults();
  s.LOG_LEVEL = "verbose";
  ::testing::internal::CaptureStdout();
  // The failure is reported on standard output, and the expected text includes the blank before
  // the line break.
  EXPECT_FALSE(InitLogger(s, dir_.string()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unmarshal log level error, unrecognized level: \"verbose\" \n");
}

TEST_F(LoggerFileTest, WritesTabSeparatedLinesAtOrAboveTheLevel) {
  LogSettings s = Defaults();
  s.LOG_LEVEL = "warn";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(InitLogger(s, dir_.string()));
  TLOG_DEBUG("debug line");
  TLOG_INFO("info line");
  TLOG_WARN("warn line {}", 1);
  TLOG_ERROR("{}", Plain("GetStatusIsOpen error,reason:", Error("boom")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // IS_STDOUT is off

  const auto files = LogFiles(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")));
  // The logger is still open at this point, so lines must reach the file as they are logged, not
  // when it closes.
  const std::string text = ReadAll(files[0]);
  EXPECT_EQ(text.find("info line"), std::string::npos);
  EXPECT_EQ(text.find("debug line"), std::string::npos);
  // regex_match has to cover the whole text, so any extra line, such as a stack trace, fails the
  // test too.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\tWARN\tcore/logger_test\.cpp:\d+\twarn line 1\n)"
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\tERROR\tcore/logger_test\.cpp:\d+\tGetStatusIsOpen error,reason:boom\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggerFileTest, CopiesToStandardOutputAndAddsStackTracesWhenSet) {
  LogSettings s = Defaults();
  s.IS_STDOUT = true;
  s.IS_STACK_TRACE = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(InitLogger(s, dir_.string()));
  TLOG_INFO("plain info");
  TLOG_ERROR("an error");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The searched text is 12 characters long, so info + 12 is where the next line starts. Its first
  // 30 characters are the 23 of the time stamp and the 7 of "\tERROR\t".
  const size_t info = out.find("\tplain info\n");
  ASSERT_NE(info, std::string::npos) << out;
  EXPECT_EQ(out.find("\tan error\n\t"), out.find("\tan error")) << "stack trace expected after the error line";
  // The info line is directly followed by the error line: no trace after info.
  EXPECT_NE(out.substr(info + 12, 30).find("\tERROR\t"), std::string::npos);
  const std::string file = ReadAll(LogFiles(dir_).at(0));
  EXPECT_NE(file.find("\tplain info\n"), std::string::npos);
  EXPECT_NE(file.find("\tan error\n\t"), std::string::npos);
}

TEST_F(LoggerFileTest, RotatesBySizeAndKeepsTheNewestBackups) {
  LogSettings s = Defaults();
  s.LOG_MAX_SIZE = 1;
  s.LOG_MAX_BACKUP = 2;
  ASSERT_TRUE(InitLogger(s, dir_.string()));
  const std::string payload(1000, 'x');
  // A line takes about 1,060 bytes, so a 1 MiB file holds some 990 of them. 4500 lines fill four
  // files and part of a fifth, of which the two oldest must be pruned.
  for (int i = 0; i < 4500; ++i) TLOG_INFO("{} {}", i, payload);  // ~4.6 MB: four rotations
  SetLogger(std::make_shared<spdlog::logger>("quiet"));  // lets the sink's pruning finish on destruction
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto files = LogFiles(dir_);
  ASSERT_EQ(files.size(), 3u);  // the current file and two rotated ones
  // '-' sorts before '.', which puts the current file last.
  const std::string current = files.back().filename().string();
  // Sorted by name: <start>-<UTC stamp>.log sort before <start>.log
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    const std::string rotated = files[i].filename().string();
    EXPECT_TRUE(std::regex_match(rotated, std::regex(current.substr(0, current.size() - 4) +
                                                     R"(-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)")))
        << rotated;
    EXPECT_LE(fs::file_size(files[i]), 1024u * 1024u);
  }
}

TEST(RotatingFileSink, PrunesRotatedFilesOlderThanTheAgeLimit) {
  const fs::path dir = fs::temp_directory_path() / ("trel-age-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 31 and 29 days lie on either side of the limit of 30. Both files are written just now, so
  // their modification times are equally fresh and the age can only come from the stamp in the
  // name.
  const std::string old_name = RotatingFileSink::RotatedName(
      (dir / "x.log").string(), std::chrono::system_clock::now() - std::chrono::hours(24 * 31));
  const std::string recent_name = RotatingFileSink::RotatedName(
      (dir / "x.log").string(), std::chrono::system_clock::now() - std::chrono::hours(24 * 29));
  std::ofstream(old_name) << "old\n";
  std::ofstream(recent_name) << "recent\n";
  std::ofstream(dir / "other-2000-01-01T00-00-00.000.log") << "another run\n";
  {
    // Zero backups means no limit on their number, otherwise the recent file could not stay beside
    // the newly rotated one.
    auto sink = std::make_shared<RotatingFileSink>(RotationOptions{(dir / "x.log").string(), 1, 0, 30});
    spdlog::logger logger("age", sink);
    const std::string payload(1000, 'x');
    // 1100 lines of just over 1000 bytes pass 1 MiB once but stay short of 2 MiB.
    for (int i = 0; i < 1100; ++i) logger.info(payload);  // one rotation
  }  // the sink finishes its pruning before it goes
  EXPECT_FALSE(fs::exists(old_name));
  EXPECT_TRUE(fs::exists(recent_name));
  EXPECT_TRUE(fs::exists(dir / "other-2000-01-01T00-00-00.000.log"));  // not a file of this log
  EXPECT_EQ(LogFiles(dir).size(), 4u);  // current, the new rotated one, recent, other
  fs::remove_all(dir);
}

TEST(RotatingFileSink, OversizedLineIsDroppedWithANote) {
  const fs::path dir = fs::temp_directory_path() / ("trel-big-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    // The directory was removed above and not made again, so the sink has to create it.
    auto sink = std::make_shared<RotatingFileSink>(RotationOptions{(dir / "x.log").string(), 1, 0, 0});
    auto logger = std::make_shared<spdlog::logger>("big", sink);
    ::testing::internal::CaptureStderr();
    logger->info(std::string(2 * 1024 * 1024, 'y'));
    logger->info("small");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("write error: "), std::string::npos);
  }
  // One file of under 100 bytes shows that the 2 MiB line caused no rotation and left nothing
  // behind, while the small line after it was still written.
  EXPECT_EQ(LogFiles(dir).size(), 1u);
  EXPECT_LT(fs::file_size(dir / "x.log"), 100u);
  fs::remove_all(dir);
}

TEST_F(LoggerFileTest, LinesFromManyThreadsStayWhole) {
  ASSERT_TRUE(InitLogger(Defaults(), dir_.string()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 50; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) TLOG_INFO("thread {} line {} {}", t, i, std::string(100, 'z'));
    });
  }
  for (auto& th : threads) th.join();
  // 10,000 lines of about 175 bytes make some 1.75 MB, well under the 10 MiB limit, so all of them
  // are in the one file.
  std::istringstream in(ReadAll(LogFiles(dir_).at(0)));
  std::string line;
  int count = 0;
  // Two lines run together or cut short would not match, and the count below catches lines that
  // were lost.
  const std::regex whole(R"(.*\tINFO\t.*\tthread \d+ line \d+ z{100})");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 50 * 200);
}

}  // namespace
}  // namespace trel
