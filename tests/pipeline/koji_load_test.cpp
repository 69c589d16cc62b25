// The build-farm load monitor: parsing, averaging, and the job against a real
// database and the stand-in koji client.

#include "pipeline/koji_load.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_db.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using trel::testing::LogCapture;
using trel::testing::TestDatabase;

const bool kFakesOnPath = [] {
  const std::string fakes = TREL_FAKES_DIR;
  const char* path = std::getenv("PATH");
  const std::string old = path ? path : "";
  if (old.find(fakes) == std::string::npos) setenv("PATH", (fakes + ":" + old).c_str(), 1);
  return true;
}();

// The two lines above the host rows in koji's output. They are part of the input so that the
// parser has to pass over them.
constexpr const char* kHeader =
    "Hostname                     Enb Rdy Load/Cap  Arches           Last Update                         \n"
    "---------------------------- --- --- --------- ---------------- ------------------------------------\n";

TEST(CalculateUsageTest, LoadOverCapacity) {
  struct Case {
    const char* text;
    double value;
    // Null means that the text must parse and give value; otherwise value is not looked at.
    const char* error;
  };
  // The form is checked first, then the numbers. "0.5" and "1/2/3" do not split into two parts,
  // while "1/" does, with an empty second part, and so fails as a number. 1.50/4.00 gives 0.375.
  // The messages are compared in full, including the strconv wording.
  const Case cases[] = {
      {"1.50/4.00", 0.375, nullptr},
      {"0.00/2.00", 0.0, nullptr},
      {"+1/2", 0.5, nullptr},
      {"0.50/0.00", 0, "capacity must be positive"},
      {"1/-2", 0, "capacity must be positive"},
      {"0.5", 0, "invalid Load/Cap format"},
      {"1/2/3", 0, "invalid Load/Cap format"},
      {"x/2", 0, "failed to parse Load: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"1/", 0, "failed to parse Cap: strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e999/1", 0, "failed to parse Load: strconv.ParseFloat: parsing \"1e999\": value out of range"},
  };
  for (const Case& c : cases) {
    Result<double> r = CalculateUsage(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().what(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().what();
      EXPECT_DOUBLE_EQ(*r, c.value) << c.text;
    }
  }
}

TEST(CalculateAverageTest, MeanOrError) {
  EXPECT_EQ(CalculateAverage({}).error().what(), "切片为空，无法计算平均数");
  // 0.2 and 0.4 have no exact binary form, hence the tolerance.
  EXPECT_NEAR(*CalculateAverage({0.2, 0.4}), 0.3, 1e-12);
  EXPECT_EQ(CalculateAverage({std::nan(""), 1}).error().what(), "计算结果无效（NaN 或 Inf）");
  // Both inputs are finite, but their sum of 3.4e308 is above the largest double, about 1.8e308,
  // and becomes infinity. Checking the inputs alone would miss this.
  EXPECT_EQ(CalculateAverage({1.7e308, 1.7e308}).error().what(), "计算结果无效（NaN 或 Inf）");
}

// The rows differ from a good one in one respect or another: leading spaces and a CRLF ending,
// which are tolerated, and a host that is not ready, a zero capacity, a load without a slash, too
// few fields or a name without "build", which are not.
TEST(ReadyHostLoadsTest, KeepsOnlyReadyBuildHostsWithUsableLoads) {
  const std::string output = std::string(kHeader) +
                             "build-x86-1                  Y   Y    1.00/2.00 x86_64           2024-03-05 14:07:09\n"
                             "  build-x86-2                Y   Y    0.00/2.00 x86_64           2024-03-05 14:07:09  \r\n"
                             "build-x86-3                  Y   N    2.00/2.00 x86_64           2024-03-05 14:07:09\n"
                             "build-arm-1                  Y   Y    0.50/0.00 aarch64          -\n"
                             "build-arm-2                  Y   Y    0.5       aarch64          -\n"
                             "builder-short Y Y\n"
                             "compose-1                    Y   Y    1.00/1.00 x86_64           -\n"
                             "\n"
                             "garbage \x01\x02 build !!! ???\n"
                             "build-ok Y Y 0.75/1.00\n";  // four fields only
  const auto loads = ReadyHostLoads(output);
  // 1.00/2.00 gives 0.5 and 0.00/2.00 gives 0.0. An idle host counts with its zero and lowers the
  // average; rows with an unusable load are left out and do not.
  EXPECT_EQ(loads, (std::vector<double>{0.5, 0.0}));

  // A line over 64 KiB ends the reading; the lines before it count.
  const std::string long_line = "build-big Y Y 1.00/1.00 x86 " + std::string(70000, 'a') + "\n";
  // The 70000 letters take the middle line past 65536 bytes. build-a gives 0.25, and build-b is
  // lost although its own line is well formed.
  EXPECT_EQ(ReadyHostLoads("build-a Y Y 1.00/4.00 x86 -\n" + long_line + "build-b Y Y 1.00/1.00 x86 -\n"),
            (std::vector<double>{0.25}));
}

// As many digits as it takes to read the same double back: 16 for 2.0 / 3.0 and 17 for 0.1 + 0.2.
// The last cases show where the exponent form begins: 0.0001 and 123456 are written plainly,
// 0.00001 and 1234567 are not.
TEST(ShortestDecimalTest, ReadsBackTheSameValue) {
  EXPECT_EQ(ShortestDecimal(0), "0");
  EXPECT_EQ(ShortestDecimal(0.25), "0.25");
  EXPECT_EQ(ShortestDecimal(2.0 / 3.0), "0.6666666666666666");
  EXPECT_EQ(ShortestDecimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(ShortestDecimal(1), "1");
  EXPECT_EQ(ShortestDecimal(0.0001), "0.0001");
  EXPECT_EQ(ShortestDecimal(0.00001), "1e-05");
  EXPECT_EQ(ShortestDecimal(123456), "123456");
  EXPECT_EQ(ShortestDecimal(1234567), "1.234567e+06");
}

TEST(LoadKeyOfTest, SchemeAndHostOnly) {
  EXPECT_EQ(*LoadKeyOf("https://koji.example:8443/kojihub?a=1#f"), "https://koji.example:8443");
  // The scheme is put in lower case, and the user information and the path are dropped.
  EXPECT_EQ(*LoadKeyOf("HTTP://user:pw@koji.example/x"), "http://koji.example");
  // Text without a scheme still parses, as a relative reference with neither scheme nor host, so
  // its key is the bare separator. The refused cases below do not parse at all: an empty scheme, a
  // port with a letter, and a control character in the host.
  EXPECT_EQ(*LoadKeyOf(""), "://");
  EXPECT_EQ(*LoadKeyOf("koji.example/kojihub"), "://");
  EXPECT_FALSE(LoadKeyOf("://koji"));
  EXPECT_FALSE(LoadKeyOf("http://koji:80a/"));
  EXPECT_FALSE(LoadKeyOf("http://koji\t/"));
}

class KojiPlatformStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("koji-load-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc" / "koji.conf") << "[koji]\n";  // the host's client configuration
    setenv("FAKE_KOJI_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The host list the stand-in prints for one hub (--server=<hub>/kojihub).
  void HostList(const std::string& hub, const std::string& body, int rc = 0) {
    std::string key = hub + "/kojihub";
    for (char& c : key) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    }
    fs::create_directories(dir_ / key);
    std::ofstream(dir_ / key / "list-hosts.out") << kHeader << body;
    std::ofstream(dir_ / key / "list-hosts.rc") << rc;
  }
  fs::path dir_;
};

TEST_F(KojiPlatformStatsTest, StoresAveragesAndStopsAtTheFirstFailingHub) {
  TestDatabase tdb;
  TREL_REQUIRE_DB(tdb);
  tdb.Exec(
      "insert into trel_koji_platform (addr) values ('https://hub-a.example'), ('https://hub-b.example'), "
      "('https://hub-c.example'), ('http://not-a-hub.example:80')");
  auto db = Db::Open(tdb.conninfo());
  ASSERT_TRUE(db) << db.error().what();

  KojiSettings koji;
  // This address is in the table like the hubs but gets no host list; the setting keeps it out of
  // the run, and no value is stored for it.
  koji.EXCLUDED_PLATFORM_ADDR = "http://not-a-hub.example:80";
  KojiLoadTable table;
  // hub-b and hub-c start with values that their answers could not produce, so finding 0.7 and 0.8
  // afterwards proves that the entries were not touched.
  table.Store("https://hub-b.example", 0.7);
  table.Store("https://hub-c.example", 0.8);

  HostList("https://hub-a.example",
           "build1 Y Y 1.00/2.00 x86_64 -\nbuild2 Y Y 0.00/2.00 x86_64 -\nbuild3 Y N 2.00/2.00 x86_64 -\n");
  HostList("https://hub-b.example", "", 1);
  // This answer is good and would give 1.0, so hub-c keeps 0.8 just because the run stops at
  // hub-b.
  HostList("https://hub-c.example", "build1 Y Y 1.00/1.00 x86_64 -\n");

  LogCapture log;
  GetKojiPlatformStats(koji, **db, table);
  // build1 gives 0.5 and build2 gives 0.0, a mean of 0.25. build3 is not ready; with its 1.0 the
  // mean would be 0.5.
  EXPECT_EQ(table.Load("https://hub-a.example"), 0.25);
  EXPECT_EQ(table.Load("https://hub-b.example"), 0.7);  // failed: kept
  EXPECT_EQ(table.Load("https://hub-c.example"), 0.8);  // after the failure: kept
  EXPECT_FALSE(table.Load("http://not-a-hub.example:80"));
  EXPECT_TRUE(log.Contains("failed to get koji platform list: command execution failed: exit status 1"));
  EXPECT_TRUE(log.Contains("koji --server=https://hub-a.example/kojihub list-hosts"));

  // Next run: the hub answers again, with no ready build host: value 0.
  HostList("https://hub-b.example", "build1 Y N 1.00/1.00 x86_64 -\n");
  // With no ready host there is nothing to average. That is stored as 0.0 and does not count as a
  // failure, so this run goes on to hub-c and replaces its old 0.8.
  GetKojiPlatformStats(koji, **db, table);
  EXPECT_EQ(table.Load("https://hub-b.example"), 0.0);
  EXPECT_EQ(table.Load("https://hub-c.example"), 1.0);
}

TEST_F(KojiPlatformStatsTest, InnerAddressIsStoredUnderItsPublicForm) {
  TestDatabase tdb;
  TREL_REQUIRE_DB(tdb);
  tdb.Exec("insert into trel_koji_platform (addr) values ('http://10.0.0.5')");
  auto db = Db::Open(tdb.conninfo());
  ASSERT_TRUE(db);
  KojiSettings koji;
  koji.KOJI_INNER_ADDR = "http://10.0.0.5";
  koji.KOJI_OUTER_PORT_ADDR = "https://koji.example:8443";
  koji.KOJI_OUTER_ADDR = "https://koji.example";
  // The answer exists under the public address alone. Reading 3.00/4.00 as 0.75 therefore shows
  // that the client was sent to that address too, and that it is not just the key of the stored
  // value.
  HostList("https://koji.example:8443", "build1 Y Y 3.00/4.00 x86_64 -\n");
  KojiLoadTable table;
  GetKojiPlatformStats(koji, **db, table);
  EXPECT_EQ(table.Load("https://koji.example:8443"), 0.75);
  EXPECT_FALSE(table.Load("http://10.0.0.5"));
}

}  // namespace
}  // namespace trel
