// The package checks through the running service: rows of real workflows go
// from open through preparation (rpm2cpio, cpio, rpmbuild -bp) to the
// verdicts of the changelog, metadata, binary-file and rpmlint checks, with
// the real reference tables, digest programs and rpmlint.

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/rpm_builder.h"
#include "support/running_service.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Seeds four workflows, gives each the same eight checks, starts the service once and compares
// what the finished rows hold with the expected verdicts. Packages, reference-table entries and
// rows are put in place before the start, so the service finds a complete set of work. The row ids
// come back in the order of this list, and the tests pick them out by the enum below. A last pass
// looks at the status history of the rows and at the files left on disk.
const std::vector<std::string> kPackageChecks = {
    "HookLifeCycleCheck", "HookPackageBlackCheck", "HookPackageUrlCheck", "HookCheckOpenSrpmDownloadUrl",
    "HookBCTCheck",       "HookCheckIntegrity",    "HookSourcePackageBinaryCheck", "HookRpmlintCheck"};
// The positions must follow kPackageChecks: a[kBct] is a[4], the row of HookBCTCheck. Reordering
// one without the other compares verdicts of different checks.
enum Index { kLife, kBlack, kUrl, kPlatform, kBct, kIntegrity, kBinary, kRpmlint };

std::string Sha256Of(const fs::path& file) {
  const std::string bytes = testing::ReadFile(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte with a leading zero, so 32 digest bytes become 64 characters.
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// RPM wants English month names, hence the table instead of the locale. For 2024-03-05 the entry
// starts "* Mon Mar 05 2024"; the weekday is fixed text, and rpmbuild merely warns when it does
// not fit the date.
std::string ChangeLog(sys_days day) {
  const year_month_day d{day};
  return fmt::format("%changelog\n* Mon {} {:02} {:04} Jane Doe <jane@example.org> - 1.0-1\n- Change.\n",
                     kMonths[static_cast<unsigned>(d.month()) - 1], static_cast<unsigned>(d.day()),
                     static_cast<int>(d.year()));
}

class PackageChecksEndToEnd : public testing::RunningService {};

TEST_F(PackageChecksEndToEnd, VerdictsOfRealWorkflows) {
  // Taken once, so the changelog dates and the date expected in the message agree even if midnight
  // passes during the run.
  const sys_days today = floor<days>(system_clock::now());
  db_.Exec("insert into trel_black_list (package_name, create_user) values ('foo', 1)");
  db_.Exec("insert into trel_bct (package_name, product_id, product_name, bct) values ('foo', 7, 'p', '2')");

  // Workflow 400: a recent changelog, an address on a hosting platform's
  // mirror, a PNG among the sources, a listed and rated name, a right digest.
  testing::RpmSpec foo;
  foo.name = "foo";
  foo.header_lines = {"URL: https://mirrors.example.org/pypi/simple/foo"};
  // The explicit length of 16 keeps the zero bytes of the PNG header; without it the string would
  // end at the first of them.
  foo.source_files = {{"README", "hello\n"}, {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}};
  foo.extra_sections = ChangeLog(today);
  AddXflow(400, "stock");
  const fs::path foo_rpm = BuildSrpm(foo, "foo");
  Drop(foo_rpm, 400, "foo-1.0-1.src.rpm");
  // Product 7 matches the rating inserted above. The digest is computed from the built file after
  // Drop, and workflow 402 drops that file again, so Drop has to leave its source in place.
  const std::vector<int64_t> a = AddChecks(400, "stock", "foo-1.0-1.src.rpm", kPackageChecks, "", [&](HookTaskList& r) {
    r.ProductId = 7;
    r.HashMethod = "sha256";
    r.HashValue = Sha256Of(foo_rpm);
  });

  // Workflow 401: a changelog older than two years, no URL tag, text sources
  // only, a wrong digest, no rating for the product; an rpmlintrc that would
  // filter every finding is planted where the package will lie.
  testing::RpmSpec bar;
  bar.name = "bar";
  bar.version = "2.0";
  bar.source_files = {{"README", "bar\n"}, {"main.c", "int main(void) { return 0; }\n"}};
  // 740 days lie past two years even when a leap day makes them 731 days long.
  bar.extra_sections = ChangeLog(today - days(2 * 365 + 10));
  AddXflow(401, "stock");
  Drop(BuildSrpm(bar, "bar"), 401, "bar-2.0-1.src.rpm");
  testing::WriteFile(HookDir(401) / "x.rpmlintrc", "addFilter(\"E: .*\")\naddFilter(\"W: .*\")\n");
  const std::vector<int64_t> b = AddChecks(401, "stock", "bar-2.0-1.src.rpm", kPackageChecks, "", [](HookTaskList& r) {
    r.ProductId = 7;
    r.HashMethod = "md5";
    r.HashValue = "00000000000000000000000000000000";
  });

  // Workflow 402: a commercial selection.
  AddXflow(402, "stock");
  Drop(foo_rpm, 402, "foo-1.0-1.src.rpm");
  // No digest is given here, so the integrity check is expected to fail even for a commercial
  // selection.
  const std::vector<int64_t> c = AddChecks(402, "stock", "foo-1.0-1.src.rpm", kPackageChecks, "1");

  // Workflow 403: a file named .src.rpm that is no RPM.
  AddXflow(403, "stock");
  const fs::path junk = root_ / "pkgs" / "junk";
  testing::WriteFile(junk, "this is no package\n");
  Drop(junk, 403, "junk-1.0-1.src.rpm");
  const std::vector<int64_t> d = AddChecks(403, "stock", "junk-1.0-1.src.rpm", kPackageChecks);

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(a) && AllFinished(b) && AllFinished(c) && AllFinished(d); },
                        seconds(300)));

  EXPECT_EQ(VerdictOf(a[kLife]), (Verdict{"通过", "closed", "该包生命周期符合要求"}));
  // Result and status are separate: a listed name is refused with status closed, while the PNG
  // below is refused with status failed.
  EXPECT_EQ(VerdictOf(a[kBlack]), (Verdict{"未通过", "closed", "软件包foo存在于黑名单中"}));
  EXPECT_EQ(VerdictOf(a[kUrl]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(a[kPlatform]), (Verdict{"未通过", "closed", "软件包从不得由软件托管平台（pypi）处下载"}));
  EXPECT_EQ(VerdictOf(a[kBct]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(a[kIntegrity]), (Verdict{"通过", "closed", "校验通过"}));
  EXPECT_EQ(VerdictOf(a[kBinary]), (Verdict{"未通过", "failed", "检测到如下二进制文件:logo.png"}));
  EXPECT_EQ(Column(a[kRpmlint], "hook_result"), "未通过");
  EXPECT_EQ(Column(a[kRpmlint], "status"), "failed");
  EXPECT_EQ(Column(a[kRpmlint], "hook_details").rfind("软件包存在错误问题：", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(HookDir(400) / "foo-1.0-1.src.txt"));

  // Repeats the offset used for the changelog of bar, so the message must show exactly that date.
  const year_month_day old{today - days(2 * 365 + 10)};
  EXPECT_EQ(VerdictOf(b[kLife]),
            (Verdict{"未通过", "failed",
                     fmt::format("此包ChangeLog最新日期[{:04}-{:02}-{:02}]已超出最大生命周期（两年）",
                                 static_cast<int>(old.year()), static_cast<unsigned>(old.month()),
                                 static_cast<unsigned>(old.day()))}));
  EXPECT_EQ(VerdictOf(b[kBlack]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(b[kUrl]), (Verdict{"未通过", "failed", "引入软件包未提供官方源码下载地址"}));
  EXPECT_EQ(VerdictOf(b[kPlatform]), (Verdict{"未通过", "failed", "未接收到remote url地址"}));
  EXPECT_EQ(VerdictOf(b[kBct]), (Verdict{"通过", "closed", "该产品暂无软件包(bar)BCT信息"}));
  EXPECT_EQ(VerdictOf(b[kIntegrity]), (Verdict{"未通过", "failed", "校验失败"}));
  EXPECT_EQ(VerdictOf(b[kBinary]), (Verdict{"通过", "closed", ""}));
  EXPECT_EQ(Column(b[kRpmlint], "hook_result"), "未通过");  // the planted filter changed nothing
  // The full-width colon is part of the search text, so a count such as 10 would not be mistaken
  // for 0.
  EXPECT_EQ(Column(b[kRpmlint], "hook_details").find("软件包存在错误问题：0 个"), std::string::npos);

  EXPECT_EQ(VerdictOf(c[kUrl]), (Verdict{"通过", "closed", "商业软件选型二进制包不进行软件包源码地址检测"}));
  EXPECT_EQ(VerdictOf(c[kPlatform]), (Verdict{"通过", "closed", "商业软件选型二进制包不进行软件包源码地址检测"}));
  EXPECT_EQ(VerdictOf(c[kBinary]), (Verdict{"通过", "closed", "商业软件选型二进制包不进行二进制文件检测"}));
  EXPECT_EQ(VerdictOf(c[kIntegrity]), (Verdict{"未通过", "failed", "该软件包无哈希校验值"}));

  const std::string junk_path = (HookDir(403) / "junk-1.0-1.src.rpm").string();
  // This result says that the check could not be carried out, unlike the refusals further down;
  // the message ends with the full path of the file.
  EXPECT_EQ(VerdictOf(d[kLife]),
            (Verdict{"执行失败", "failed",
                     "获取ChangeLog信息失败:获取软件包信息失败：获取软件包信息失败, 软件包为：" + junk_path}));
  EXPECT_EQ(VerdictOf(d[kBlack]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(d[kUrl]), (Verdict{"未通过", "failed", "引入软件包未提供官方源码下载地址"}));
  EXPECT_EQ(VerdictOf(d[kPlatform]), (Verdict{"未通过", "failed", "未接收到remote url地址"}));
  // The name junk cannot stem from an RPM header here, as the file has none.
  EXPECT_EQ(VerdictOf(d[kBct]), (Verdict{"通过", "closed", "该产品暂无软件包(junk)BCT信息"}));
  EXPECT_EQ(VerdictOf(d[kIntegrity]), (Verdict{"未通过", "failed", "该软件包无哈希校验值"}));
  EXPECT_EQ(VerdictOf(d[kBinary]), (Verdict{"未通过", "failed", "open : no such file or directory"}));
  EXPECT_EQ(VerdictOf(d[kRpmlint]), (Verdict{"执行失败", "failed", "rpmlint执行失败"}));

  for (const auto& ids : {a, b, c, d}) {
    for (int64_t id : ids) {
      const std::string history = History(id);
      // The history must end its path through ready and running in the very status that the row
      // holds now.
      EXPECT_NE(history.find("-> ready -> running -> " + Column(id, "status")), std::string::npos) << history;
    }
  }
  EXPECT_EQ(FilesOutsideWorkflows({400, 401, 402, 403}), std::vector<std::string>{});
}

}  // namespace
}  // namespace trel
