// HookPackageBlackCheck, HookPackageUrlCheck, HookCheckOpenSrpmDownloadUrl,
// HookBCTCheck and HookCheckIntegrity on packages built at test time, with
// the real reference tables and the real digest programs; each verdict is
// read back from the row.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/checks.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// What lies at the row's FilePath.
enum class Pkg {
  kNone,     // nothing
  kGarbage,  // a file that is no package
  kHello,    // the text "hello\n"
  kSource,   // foo-1.0-1.src.rpm with the case's URL tag (none when url is nullptr)
};

// Digests of "hello\n".
constexpr const char* kHelloMd5 = "b1946ac92492d2347c6235b4d2611184";
constexpr const char* kHelloSha1 = "f572d396fae9206628714fb2ce00f72e94f2258f";
// Lower-case hex, as the digest programs print it; the upper-case case below holds this same value
// in capitals and must fail.
constexpr const char* kHelloSha256 = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// The cases use designated initializers, which must follow the order of declaration, so moving a
// field breaks them. Fields left out keep the defaults given here.
struct MetaCase {
  const char* label;
  // A pointer to the check under test, which lets one test body serve all the checks in these
  // tables.
  CheckFunction check;
  // The file name in the row, and so the name the package gets on disk. A kSource package is foo
  // inside whatever this says, which separates checks that read the header from those that parse
  // the name.
  const char* srpm_name;
  Pkg package;
  // nullptr builds a package without the tag, which is not the same as an empty address.
  const char* url = nullptr;
  const char* sql = "";  // run on the test database first
  // In the cases below both "0" and "1" count as commercial; the empty default does not.
  const char* is_commerce = "";
  const char* hash_method = "";
  const char* hash_value = "";
  // Matches the second row of kBctFoo, so the case that needs a product without a rating sets 9
  // instead.
  int64_t product_id = 7;
  const char* result = "";
  const char* status = "";
  const char* details = "untouched";  // "untouched": the check writes no hook_details
};
void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.label; }

class MetadataChecks : public testing::HookFixture, public ::testing::WithParamInterface<MetaCase> {
 protected:
  // Only names the directory, with the process id to keep parallel runs apart; packages are built
  // on first use by SourceWithUrl.
  static void SetUpTestSuite() { dir_ = fs::temp_directory_path() / ("metadata_pkgs_" + std::to_string(::getpid())); }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
    // Each instantiation and the TEST_F test form suites of their own and share this map. Without
    // the clear, a later suite would find paths to packages that were just deleted.
    built_.clear();
  }

  // foo-1.0-1.src.rpm with the given URL tag, built once per URL.
  static fs::path SourceWithUrl(const char* url) {
    // A key that none of the cases uses as an address, so the package without a tag gets its own
    // cache entry.
    const std::string key = url ? url : "<none>";
    auto it = built_.find(key);
    if (it != built_.end()) return it->second;
    testing::RpmSpec spec;
    spec.name = "foo";
    if (url) spec.header_lines = {std::string("URL: ") + url};
    // The number of packages built so far names the directory: the first goes to "0", the second
    // to "1". They all have the same file name, so in one directory a later build would replace an
    // earlier one.
    const fs::path rpm = testing::BuildSourceRpm(spec, dir_ / std::to_string(built_.size()));
    built_[key] = rpm;
    return rpm;
  }

  static inline fs::path dir_;
  static inline std::map<std::string, fs::path> built_;
};

TEST_P(MetadataChecks, WritesTheVerdict) {
  const MetaCase& c = GetParam();
  if (*c.sql) db_.Exec(c.sql);
  HookTaskList row = Row(42, "stock", c.srpm_name);
  row.Status = kStatusRunning;
  row.IsCommerce = c.is_commerce;
  row.HashMethod = c.hash_method;
  row.HashValue = c.hash_value;
  row.ProductId = c.product_id;
  row.HookDetails = "untouched";
  row.Id = AddRow(row);

  const HookParam param = prepareHookParam(row);
  fs::create_directories(HookDir(42));
  switch (c.package) {
    case Pkg::kNone: break;
    case Pkg::kGarbage: testing::WriteFile(param.FilePath, "garbage\n"); break;
    case Pkg::kHello: testing::WriteFile(param.FilePath, "hello\n"); break;
    case Pkg::kSource: fs::copy_file(SourceWithUrl(c.url), param.FilePath); break;
  }

  CheckContext ctx(c.label, param, services_);
  c.check(param, ctx);
  Record(param, ctx.Outcome());

  EXPECT_EQ(Column(*row.Id, "hook_result"), c.result);
  EXPECT_EQ(Column(*row.Id, "status"), c.status);
  EXPECT_EQ(Column(*row.Id, "hook_details"), c.details);
}

constexpr const char* kSrc = "foo-1.0-1.src.rpm";
// foo is the second row, so a check that looked at just the first one would miss it.
constexpr const char* kListFoo = "insert into trel_black_list (package_name, create_user) values ('bar', 1), ('foo', 1)";
// The row for product 8 comes first and has the same package name, so a lookup by name alone would
// not show that the product is honoured. Product 7 matches the second row, product 9 neither.
constexpr const char* kBctFoo =
    "insert into trel_bct (package_name, product_id, product_name, bct) values ('foo', 8, 'other', '1'), "
    "('foo', 7, 'p', '3')";

// A hit closes the row with 未通过, while a database error leaves it running with an empty result. An
// unreadable package has the empty name, which matches the row '' here and leaves a gap in the
// message where the name would stand.
INSTANTIATE_TEST_SUITE_P(
    BlackList, MetadataChecks,
    ::testing::Values(
        MetaCase{.label = "listed name: closed yet not passed", .check = &HookPackageBlackCheck, .srpm_name = kSrc,
                 .package = Pkg::kSource, .sql = kListFoo, .result = "未通过", .status = "closed",
                 .details = "软件包foo存在于黑名单中"},
        MetaCase{.label = "name from the header, not the file name", .check = &HookPackageBlackCheck,
                 .srpm_name = "bar-1.0-1.src.rpm", .package = Pkg::kSource,
                 .sql = "insert into trel_black_list (package_name) values ('bar')", .result = "通过",
                 .status = "closed"},
        MetaCase{.label = "not listed", .check = &HookPackageBlackCheck, .srpm_name = kSrc, .package = Pkg::kSource,
                 .result = "通过", .status = "closed"},
        MetaCase{.label = "not a package: the empty name", .check = &HookPackageBlackCheck, .srpm_name = kSrc,
                 .package = Pkg::kGarbage, .sql = "insert into trel_black_list (package_name) values ('')",
                 .result = "未通过", .status = "closed", .details = "软件包存在于黑名单中"},
        MetaCase{.label = "database error: nothing written", .check = &HookPackageBlackCheck, .srpm_name = kSrc,
                 .package = Pkg::kSource, .sql = "drop table trel_black_list", .result = "",
                 .status = "running"}));

// The address only has to parse: a relative reference passes, while "%zz" and the port "http" do
// not. The exemptions come before the package is read, as a Debian name passes with no file and a
// commercial row passes with garbage. The Debian test looks for ".deb" anywhere in the name, so
// "x.debug-1.0-1.src.rpm" passes in spite of its malformed address.
INSTANTIATE_TEST_SUITE_P(
    SourceAddress, MetadataChecks,
    ::testing::Values(
        MetaCase{.label = "address parses", .check = &HookPackageUrlCheck, .srpm_name = kSrc, .package = Pkg::kSource,
                 .url = "https://example.org/foo", .result = "通过", .status = "closed"},
        MetaCase{.label = "relative reference parses", .check = &HookPackageUrlCheck, .srpm_name = kSrc,
                 .package = Pkg::kSource, .url = "example.org/foo", .result = "通过", .status = "closed"},
        MetaCase{.label = "no URL tag", .check = &HookPackageUrlCheck, .srpm_name = kSrc, .package = Pkg::kSource,
                 .result = "未通过", .status = "failed", .details = "引入软件包未提供官方源码下载地址"},
        MetaCase{.label = "bad escape", .check = &HookPackageUrlCheck, .srpm_name = kSrc, .package = Pkg::kSource,
                 .url = "https://example.org/%zz", .result = "未通过", .status = "failed",
                 .details = "引入软件包未提供官方源码下载地址"},
        MetaCase{.label = "bad port", .check = &HookPackageUrlCheck, .srpm_name = kSrc, .package = Pkg::kSource,
                 .url = "https://example.org:http/", .result = "未通过", .status = "failed",
                 .details = "引入软件包未提供官方源码下载地址"},
        MetaCase{.label = "not a package", .check = &HookPackageUrlCheck, .srpm_name = kSrc, .package = Pkg::kGarbage,
                 .result = "未通过", .status = "failed", .details = "引入软件包未提供官方源码下载地址"},
        MetaCase{.label = "debian name passes unread", .check = &HookPackageUrlCheck, .srpm_name = "bar-1.0-1.deb",
                 .package = Pkg::kNone, .result = "通过", .status = "closed"},
        MetaCase{.label = "any name holding .deb passes", .check = &HookPackageUrlCheck,
                 .srpm_name = "x.debug-1.0-1.src.rpm", .package = Pkg::kSource, .url = "1a:%zz", .result = "通过",
                 .status = "closed"},
        MetaCase{.label = "commercial", .check = &HookPackageUrlCheck, .srpm_name = kSrc, .package = Pkg::kGarbage,
                 .is_commerce = "0", .result = "通过", .status = "closed",
                 .details = "商业软件选型二进制包不进行软件包源码地址检测"}));

// Platforms are matched as whole path segments in lower case, and the first match is named:
// /npm/maven/x reports npm. Neither the host pypi.org nor the segment NPM counts. The status tells
// the two failures apart: a platform hit closes the row, a missing address fails it.
INSTANTIATE_TEST_SUITE_P(
    HostingPlatform, MetadataChecks,
    ::testing::Values(
        MetaCase{.label = "mirror path /pypi/", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kSource, .url = "https://mirrors.example.org/pypi/simple/foo", .result = "未通过",
                 .status = "closed", .details = "软件包从不得由软件托管平台（pypi）处下载"},
        MetaCase{.label = "the first platform segment is named", .check = &HookCheckOpenSrpmDownloadUrl,
                 .srpm_name = kSrc, .package = Pkg::kSource, .url = "https://example.org/npm/maven/x",
                 .result = "未通过", .status = "closed", .details = "软件包从不得由软件托管平台（npm）处下载"},
        MetaCase{.label = "last segment", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kSource, .url = "https://example.org/x/maven", .result = "未通过",
                 .status = "closed", .details = "软件包从不得由软件托管平台（maven）处下载"},
        MetaCase{.label = "platform host name", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kSource, .url = "https://pypi.org/project/foo", .result = "通过",
                 .status = "closed"},
        MetaCase{.label = "capitals", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kSource, .url = "https://example.org/NPM/foo", .result = "通过", .status = "closed"},
        MetaCase{.label = "no URL tag", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kSource, .result = "未通过", .status = "failed", .details = "未接收到remote url地址"},
        MetaCase{.label = "no package file", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kNone, .result = "未通过", .status = "failed", .details = "未接收到remote url地址"},
        MetaCase{.label = "debian", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = "bar_1.0-1.deb",
                 .package = Pkg::kGarbage, .result = "通过", .status = "closed"},
        MetaCase{.label = "commercial", .check = &HookCheckOpenSrpmDownloadUrl, .srpm_name = kSrc,
                 .package = Pkg::kSource, .url = "https://example.org/pypi/x", .is_commerce = "1", .result = "通过",
                 .status = "closed", .details = "商业软件选型二进制包不进行软件包源码地址检测"}));

// None of these cases has a package file, so the name comes from the row's file name alone.
// "foo-bar-2.0-1.x86_64.rpm" gives foo-bar, while "foo-1.0.rpm" lacks a release part and gives the
// empty name, which is still looked up. A package without a rating passes with a note; among these
// cases just the database error fails.
INSTANTIATE_TEST_SUITE_P(
    Bct, MetadataChecks,
    ::testing::Values(
        MetaCase{.label = "rated for the product", .check = &HookBCTCheck, .srpm_name = kSrc, .package = Pkg::kNone,
                 .sql = kBctFoo, .result = "通过", .status = "closed"},
        MetaCase{.label = "rated for another product only", .check = &HookBCTCheck, .srpm_name = kSrc,
                 .package = Pkg::kNone, .sql = kBctFoo, .product_id = 9, .result = "通过", .status = "closed",
                 .details = "该产品暂无软件包(foo)BCT信息"},
        MetaCase{.label = "name parsed from the file name", .check = &HookBCTCheck,
                 .srpm_name = "foo-bar-2.0-1.x86_64.rpm", .package = Pkg::kNone, .sql = kBctFoo, .result = "通过",
                 .status = "closed", .details = "该产品暂无软件包(foo-bar)BCT信息"},
        MetaCase{.label = "file name that does not parse", .check = &HookBCTCheck, .srpm_name = "foo-1.0.rpm",
                 .package = Pkg::kNone, .sql = kBctFoo, .result = "通过", .status = "closed",
                 .details = "该产品暂无软件包()BCT信息"},
        MetaCase{.label = "row with the empty name", .check = &HookBCTCheck, .srpm_name = "foo-1.0.rpm",
                 .package = Pkg::kNone,
                 .sql = "insert into trel_bct (package_name, product_id, product_name) values ('', 7, 'p')",
                 .result = "通过", .status = "closed"},
        MetaCase{.label = "database error", .check = &HookBCTCheck, .srpm_name = kSrc, .package = Pkg::kNone,
                 .sql = "drop table trel_bct", .result = "未通过", .status = "failed",
                 .details = "查询软件包BCT信息失败"}));

INSTANTIATE_TEST_SUITE_P(
    Integrity, MetadataChecks,
    ::testing::Values(
        MetaCase{.label = "md5", .check = &HookCheckIntegrity, .srpm_name = kSrc, .package = Pkg::kHello,
                 .hash_method = "md5", .hash_value = kHelloMd5, .result = "通过", .status = "closed",
                 .details = "校验通过"},
        MetaCase{.label = "sha1", .check = &HookCheckIntegrity, .srpm_name = kSrc, .package = Pkg::kHello,
                 .hash_method = "sha1", .hash_value = kHelloSha1, .result = "通过", .status = "closed",
                 .details = "校验通过"},
        MetaCase{.label = "sha256", .check = &HookCheckIntegrity, .srpm_name = kSrc, .package = Pkg::kHello,
                 .hash_method = "sha256", .hash_value = kHelloSha256, .result = "通过", .status = "closed",
                 .details = "校验通过"},
        MetaCase{.label = "wrong digest", .check = &HookCheckIntegrity, .srpm_name = kSrc, .package = Pkg::kHello,
                 .hash_method = "sha256", .hash_value = kHelloMd5, .result = "未通过", .status = "failed",
                 .details = "校验失败"},
        MetaCase{.label = "upper-case digest", .check = &HookCheckIntegrity, .srpm_name = kSrc,
                 .package = Pkg::kHello, .hash_method = "sha256",
                 .hash_value = "5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03", .result = "未通过",
                 .status = "failed", .details = "校验失败"},
        MetaCase{.label = "method in capitals selects nothing", .check = &HookCheckIntegrity, .srpm_name = kSrc,
                 .package = Pkg::kHello, .hash_method = "MD5", .hash_value = kHelloMd5, .result = "未通过",
                 .status = "failed", .details = "校验失败"},
        MetaCase{.label = "numbered code with a value", .check = &HookCheckIntegrity, .srpm_name = kSrc,
                 .package = Pkg::kHello, .hash_method = "2", .hash_value = kHelloSha256, .result = "未通过",
                 .status = "failed", .details = "校验失败"},
        MetaCase{.label = "numbered code without a value: nothing computed never passes", .check = &HookCheckIntegrity,
                 .srpm_name = kSrc, .package = Pkg::kHello, .hash_method = "2", .result = "未通过", .status = "failed",
                 .details = "不支持的哈希校验方法：2"},
        MetaCase{.label = "code 4 (all three) without a value", .check = &HookCheckIntegrity, .srpm_name = kSrc,
                 .package = Pkg::kNone, .hash_method = "4", .result = "未通过", .status = "failed",
                 .details = "不支持的哈希校验方法：4"},
        MetaCase{.label = "unknown name without a value", .check = &HookCheckIntegrity, .srpm_name = kSrc,
                 .package = Pkg::kHello, .hash_method = "sha512", .result = "未通过", .status = "failed",
                 .details = "不支持的哈希校验方法：sha512"},
        MetaCase{.label = "known method, empty value", .check = &HookCheckIntegrity, .srpm_name = kSrc,
                 .package = Pkg::kHello, .hash_method = "md5", .result = "未通过", .status = "failed",
                 .details = "校验失败"},
        MetaCase{.label = "no method", .check = &HookCheckIntegrity, .srpm_name = kSrc, .package = Pkg::kHello,
                 .hash_value = kHelloMd5, .result = "未通过", .status = "failed", .details = "该软件包无哈希校验值"},
        MetaCase{.label = "file name with a backslash", .check = &HookCheckIntegrity,
                 .srpm_name = "foo\\bar-1.0-1.src.rpm", .package = Pkg::kHello, .hash_method = "md5",
                 .hash_value = kHelloMd5, .result = "通过", .status = "closed", .details = "校验通过"},
        MetaCase{.label = "missing file", .check = &HookCheckIntegrity, .srpm_name = kSrc, .package = Pkg::kNone,
                 .hash_method = "md5", .hash_value = kHelloMd5, .result = "未通过", .status = "failed",
                 .details = "校验失败"}));

// A digest program that fails prints one line with the command, its standard
// output and the error; standard error is not part of it.
TEST_F(MetadataChecks, FailingDigestProgramPrintsExecCommandFailed) {
  HookTaskList row = Row(42, "stock", kSrc);
  row.Status = kStatusRunning;
  row.HashMethod = "sha1";
  row.HashValue = "";
  row.Id = AddRow(row);
  const HookParam param = prepareHookParam(row);
  CheckContext ctx("HookCheckIntegrity", param, services_);
  ::testing::internal::CaptureStdout();
  HookCheckIntegrity(param, ctx);
  Record(param, ctx.Outcome());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A failed run computed nothing: not even an empty expected value matches it.
  EXPECT_EQ(Column(*row.Id, "hook_result"), "未通过");
  EXPECT_EQ(Column(*row.Id, "hook_details"), "校验失败");
  EXPECT_EQ(out, "exec command failed sha1sum -b " + param.FilePath + "  command execution failed: exit status 1\n");
}

}  // namespace
}  // namespace trel
