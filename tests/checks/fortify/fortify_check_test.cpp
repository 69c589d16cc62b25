// HookFortifyCheck with the analyser and report generator stand-ins: the
// language choice, the exact calls, every verdict, short time limits, and
// packages whose names try to reach the shell.

#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/check_context.h"
#include "checks/fortify/fortify_check.h"
#include "checks/fortify/fortify_report.h"
#include "checks/fortify/fortify_scan.h"
#include "pipeline/check_guard.h"
#include "../scanner_tools.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/verdict.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ToolCall;
using Files = std::map<std::string, std::string>;

using testing::Verdict;

// Each test lays out a tree, adds a running row with the same xflow id and package name, calls
// Run, then reads the verdict back from the database and the tool calls from tools_. The tree has
// to exist before Run, because the check derives its path from the row and ends with a verdict of
// its own when the path is missing.
class FortifyCheck : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be tested here before
    // root_ is used.
    if (IsSkipped()) return;
    tools_ = std::make_unique<testing::FortifyTools>(root_);
  }
  void TearDown() override {
    tools_.reset();
    HookFixture::TearDown();
  }

  // The unpacked tree of a source package as preparation leaves it:
  // <hook dir>/<name without .src.rpm>/BUILD/<build id>/<files>.
  fs::path Tree(int64_t xflow, const std::string& srpm, const std::string& build_id, const Files& files) {
    // Dropping eight characters removes ".src.rpm": "foo-1.0-1.src.rpm" has 17 and leaves
    // "foo-1.0-1". Other endings are cut just as blindly, so callers pass source package names
    // only; the Debian test builds its path by hand.
    const fs::path dir = HookDir(xflow) / srpm.substr(0, srpm.size() - 8) / "BUILD" / build_id;
    fs::create_directories(dir);
    // Names may hold directories, as in "sub/b.c", but must be relative: joining an absolute path
    // would replace dir altogether. Only dir itself is created here, so WriteFile has to make the
    // parents below it.
    for (const auto& [name, content] : files) testing::WriteFile(dir / name, content);
    return dir;
  }

  // The row is stored as already running, and "untouched" in the details marks a row whose verdict
  // was not written. An is_commerce of "1" selects the branch that ends without a scan.
  HookTaskList Running(int64_t xflow, const std::string& srpm, const std::string& is_commerce = "") {
    HookTaskList row = Row(xflow, "stock", srpm, "HookFortifyCheck");
    row.Status = kStatusRunning;
    row.IsCommerce = is_commerce;
    row.HookDetails = "untouched";
    // VerdictOf dereferences this id, so a row built by hand, as some tests below do, must take
    // its id from AddRow in the same way.
    row.Id = AddRow(row);
    return row;
  }

  // Runs the check inside its recovery wrapper, as the check table does.
  void Run(const HookTaskList& row, std::chrono::nanoseconds limit = 7200s) {
    const HookParam param = prepareHookParam(row);
    // With kLogOnly a failure that escapes the check is only logged and the row keeps its status,
    // which UnexpectedFailuresAreOnlyLogged relies on. The lambda passes the limit on, so the
    // time-out test can shorten the default of two hours.
    Record(param, RunCheck("HookFortifyCheck", GuardKind::kLogOnly, param, services_, [&](CheckContext& ctx) {
      HookFortifyCheck(param, ctx, FortifyOptions{.step_limit = limit});
    }));
  }

  // Reads the stored columns, since the row held by the test is a copy from before the run. The
  // order is result, status, details, and the expected values in the tests follow it.
  Verdict VerdictOf(const HookTaskList& row) {
    return {Column(*row.Id, "hook_result"), Column(*row.Id, "status"), Column(*row.Id, "hook_details")};
  }

  // Order and repeats are kept, so comparing with an expected list also proves that no step ran
  // twice and none ran after a failure.
  std::vector<std::string> Kinds(const std::vector<ToolCall>& calls) {
    std::vector<std::string> kinds;
    for (const ToolCall& c : calls) kinds.push_back(c.kind);
    return kinds;
  }

  const ToolCall* Find(const std::vector<ToolCall>& calls, const std::string& kind) {
    for (const ToolCall& c : calls) {
      if (c.kind == kind) return &c;
    }
    return nullptr;
  }

  // One directory for each xflow id, apart from the unpacked tree; the PDF and the XML report both
  // land here.
  fs::path ReportDir(int64_t xflow) { return root_ / "opt/files/hook/repo/fortify" / std::to_string(xflow); }

  // Held by pointer because it can be built only once SetUp knows root_, and not at all when the
  // test is skipped.
  std::unique_ptr<testing::FortifyTools> tools_;
};

// The arguments that open both the translation and the scan call. The clean call orders its own
// differently and is spelled out in the test.
const std::vector<std::string> kCommon = {"-b", "foo-1.0", "-64", "-Xmx3g"};

// head is taken by value, so appending to it leaves shared constants such as kCommon and kCFiles
// unchanged.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(FortifyCheck, CallsTheToolsWithTheirExactArguments) {
  const fs::path tree = Tree(42, "foo-1.0-1.src.rpm", "foo-1.0",
                             {{"a.c", ""}, {"sub/b.c", ""}, {"sub/deep/c.c", ""}, {"inc/x.h", ""}, {"doc.txt", ""}});
  const HookTaskList row = Running(42, "foo-1.0-1.src.rpm");
  // Has to be alive before Run, or the messages checked at the end would be missed.
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  Run(row);
  // Ends the capture begun above. It is fetched before any assertion because gtest allows one
  // stdout capture at a time, and an ASSERT that returned early would leave it open.
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(VerdictOf(row), (Verdict{"通过", "closed", "fortify扫描成功, , , , "}));
  const std::vector<ToolCall> calls = tools_->Calls();
  // An ASSERT, because the lines below index calls[0] to calls[4].
  ASSERT_EQ(Kinds(calls), (std::vector<std::string>{"clean", "translate", "scan", "report-pdf", "report-xml"}));
  // The first three steps must run inside the tree, since their patterns and the result file are
  // relative to it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].cwd, tree.string()) << calls[i].kind;
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-64", "-b", "foo-1.0", "-clean"}));
  // The shell expanded the patterns in the tree ("**" is one path element);
  // those matching nothing reach the analyser unchanged.
  EXPECT_EQ(calls[1].args, With(kCommon, {"-nc", "gcc", "./sub/b.c", "./**/*.cc", "./**/*.cpp", "./**/*.cxx",
                                          "./inc/x.h", "./a.c", "./*.cc", "./*.cpp", "./*.cxx", "./*.h"}));
  EXPECT_EQ(calls[2].args, With(kCommon, {"-Xms3g", "-scan", "-f", "./foo-1.0.fpr"}));
  const std::string tpl = root_.string() + "/opt/files/hook/fortify/Core/config/reports/DefaultReportDefinition.xml";
  // The report steps do not run in the tree, so they name the result by its full path; it is the
  // same file the scan wrote as "./foo-1.0.fpr".
  const std::string fpr = (tree / "foo-1.0.fpr").string();
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"-format", "pdf", "-f", (ReportDir(42) / "foo-1.0-1.pdf").string(),
                                                     "-source", fpr, "-template", tpl}));
  EXPECT_EQ(calls[4].args, (std::vector<std::string>{"-format", "xml", "-f", (ReportDir(42) / "foo-1.0-1.xml").string(),
                                                     "-source", fpr, "-template", tpl}));
  // The report generator inherits the working directory of the test process, which works only
  // because its file arguments are absolute.
  EXPECT_EQ(calls[3].cwd, fs::current_path().string());
  EXPECT_TRUE(fs::is_regular_file(ReportDir(42) / "foo-1.0-1.pdf"));

  // Standard output: the counts (.c .cc .cpp .java .py .js .cxx), the
  // language, each tool's output after its label, the XML report's path.
  EXPECT_NE(out.find("3 0 0 0 0 0 0\nc\nc scansourceanalyzer translate\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sourceanalyzer scan\n"), std::string::npos) << out;
  EXPECT_NE(out.find((ReportDir(42) / "foo-1.0-1.xml").string() + "\n"), std::string::npos) << out;
  EXPECT_TRUE(log.Contains("start 42 fortify check")) << log.text();
  EXPECT_TRUE(log.Contains("当前扫描路径" + tree.string())) << log.text();
  EXPECT_TRUE(log.Contains("generate foo-1.0-1pdf, ReportGenerator pdf")) << log.text();
  EXPECT_TRUE(log.Contains("HookFortifyCheck 42 任务耗时: ")) << log.text();
}

// One tree and what the check must make of it. The files decide the counts, the counts decide the
// language, and the language decides own_args, which follow kCommon in the translation call.
struct LanguageCase {
  const char* label;
  Files files;
  // Numbers in the order .c .cc .cpp .java .py .js .cxx; headers have no column.
  std::string counts;                // the printed line
  std::vector<std::string> own_args;  // translation arguments after the common ones
  bool touched = false;              // test.c was made
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of its type. It
// makes a failing case print its label instead of raw bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.label; }

class FortifyLanguage : public FortifyCheck, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(FortifyLanguage, PicksOneLanguageForTheTree) {
  const LanguageCase& c = GetParam();
  const fs::path tree = Tree(42, "foo-1.0-1.src.rpm", "foo-1.0", c.files);
  const HookTaskList row = Running(42, "foo-1.0-1.src.rpm");
  ::testing::internal::CaptureStdout();
  Run(row);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Compares the first line only, so the check has to print the counts before any other output.
  EXPECT_EQ(out.substr(0, out.find('\n')), c.counts);
  const std::vector<ToolCall> calls = tools_->Calls();
  ASSERT_GE(calls.size(), 2u);
  // calls[1] is the translation, which follows the clean call; the ASSERT above guards the index.
  EXPECT_EQ(calls[1].args, With(kCommon, c.own_args));
  EXPECT_EQ(fs::exists(tree / "test.c"), c.touched);
  // The file on disk and the echoed command have to agree: test.c is created exactly when it is
  // announced.
  EXPECT_EQ(out.find("touch test.c ") != std::string::npos, c.touched) << out;
  EXPECT_EQ(VerdictOf(row).status, "closed");
}

const std::vector<std::string> kCFiles = {"-nc", "gcc", "./**/*.c", "./**/*.cc", "./**/*.cpp", "./**/*.cxx", "./**/*.h"};
// Expected with its wildcards in place: the class path reaches the analyser as a pattern, not as a
// list of jars.
const std::string kJar = "/usr/lib/jvm/java-8-openjdk-amd64/jre/lib/**/*.jar";

// Presence decides, not the larger number: two C files beat three Java files, one Java file beats
// one Python file, and one Python file beats one JavaScript file. .cc and .cxx also select C,
// while a header alone does not, so x.h beside a script gives JavaScript. With all counts at zero
// an empty test.c is made and the tree is treated as C. The directory dir.c is not counted, yet
// the shell pattern still matches it and it is passed on.
INSTANTIATE_TEST_SUITE_P(
    Trees, FortifyLanguage,
    ::testing::Values(
        LanguageCase{"c_wins_over_java",
                     {{"a.c", ""}, {"b.c", ""}, {"x/A.java", ""}, {"x/B.java", ""}, {"x/C.java", ""}},
                     "2 0 0 3 0 0 0",
                     With(kCFiles, {"./a.c", "./b.c", "./*.cc", "./*.cpp", "./*.cxx", "./*.h"})},
        LanguageCase{"cc_is_not_c",
                     {{"a.cc", ""}, {"b.cxx", ""}},
                     "0 1 0 0 0 0 1",
                     {"-nc", "gcc", "./**/*.c", "./**/*.cc", "./**/*.cpp", "./**/*.cxx", "./**/*.h", "./*.c", "./a.cc",
                      "./*.cpp", "./b.cxx", "./*.h"}},
        LanguageCase{"java",
                     {{"src/A.java", ""}, {"pom.xml", ""}, {"m.py", ""}},
                     "0 0 0 1 1 0 0",
                     {"-cp", kJar, "./src/A.java", "./**/*.jar", "./**/*.xml", "./*.java", "./*.jar", "./pom.xml"}},
        LanguageCase{"python", {{"m.py", ""}, {"web/x.js", ""}}, "0 0 0 0 1 1 0",
                     {"-python-path", "/usr/lib/python2.7/dist-packages/", "./**/*.py", "./m.py"}},
        LanguageCase{"headers_do_not_count_for_c", {{"x.h", ""}, {"web/x.js", ""}}, "0 0 0 0 0 1 0",
                     {"./web/x.js", "./*.js"}},
        LanguageCase{"directories_and_links_do_not_count",
                     {{"dir.c/README", ""}, {"note.txt", ""}},
                     "0 0 0 0 0 0 0",
                     With(kCFiles, {"./dir.c", "./test.c", "./*.cc", "./*.cpp", "./*.cxx", "./*.h"}), true},
        LanguageCase{"nothing_known_gets_an_empty_test_c", {{"README", "hi"}}, "0 0 0 0 0 0 0",
                     With(kCFiles, {"./test.c", "./*.cc", "./*.cpp", "./*.cxx", "./*.h"}), true}));

TEST_F(FortifyCheck, CountsWalkTheWholeTreeWithoutFollowingLinks) {
  const fs::path tree = Tree(42, "foo-1.0-1.src.rpm", "foo-1.0", {{"a/b/c/d.c", ""}, {"e.c", ""}, {"x.cc", ""}});
  // o.c sits outside the tree and can be reached only through the link, so a walk that followed
  // links would count 4 instead of 3.
  fs::create_directories(root_ / "outside");
  testing::WriteFile(root_ / "outside" / "o.c", "");
  fs::create_directory_symlink(root_ / "outside", tree / "link");
  // A link is counted by its own name without being resolved, so one that leads nowhere neither
  // stops the walk nor drops out of the count.
  fs::create_symlink("/nonexistent", tree / "dangling.c");
  EXPECT_EQ(countFilesWithExt(".c", tree.string()), 3);  // d.c, e.c and the dangling link
  // The extension must match in full: x.cc is one .cc file and adds nothing to the .c count above.
  EXPECT_EQ(countFilesWithExt(".cc", tree.string()), 1);
  // A missing directory counts as empty rather than raising an error.
  EXPECT_EQ(countFilesWithExt(".c", (root_ / "missing").string()), 0);
}

TEST_F(FortifyCheck, NamesFromThePackageNeverReachTheShellAsCode) {
  // The build id and the file names hold shell syntax; none of it runs.
  const std::string id = "foo-$(touch ${HOME:-x}pwned)-`touch pwned2`;touch pwned3 \"'";
  // The names try command substitution, a command separator, a leading dash that reads as an
  // option, and a blank that would split one argument in two. "-f/x.c" makes a directory called
  // "-f".
  const fs::path tree = Tree(42, "foo-1.0-1.src.rpm", id,
                             {{"$(touch pwned4).c", ""}, {";touch pwned5;.c", ""}, {"-Dcom.fortify.sca.ProjectRoot=x.c", ""},
                              {"a b.c", ""}, {"-f/x.c", ""}});
  const HookTaskList row = Running(42, "foo-1.0-1.src.rpm");
  ::testing::internal::CaptureStdout();
  Run(row);
  ::testing::internal::GetCapturedStdout();

  const std::vector<ToolCall> calls = tools_->Calls(id);
  ASSERT_EQ(Kinds(calls), (std::vector<std::string>{"clean", "translate", "scan", "report-pdf", "report-xml"}));
  // Each name arrives byte for byte as one argument. The leading "./" of the patterns survives
  // expansion, so "-f/x.c" comes through as "./-f/x.c" and cannot be taken for an option.
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"-b", id, "-64", "-Xmx3g", "-nc", "gcc", "./-f/x.c", "./**/*.cc", "./**/*.cpp",
                                      "./**/*.cxx", "./**/*.h", "./$(touch pwned4).c", "./-Dcom.fortify.sca.ProjectRoot=x.c",
                                      "./;touch pwned5;.c", "./a b.c", "./*.cc", "./*.cpp", "./*.cxx", "./*.h"}));
  // The result file is named after the build id and carries the same "./" in front.
  EXPECT_EQ(calls[2].args.back(), "./" + id + ".fpr");
  EXPECT_TRUE(fs::is_regular_file(tree / (id + ".fpr")));
  const char* home = std::getenv("HOME");
  // The substitution would glue the word straight onto the home directory, so a home of /root
  // gives /rootpwned. That is why the strings are concatenated rather than joined as paths.
  EXPECT_FALSE(fs::exists(std::string(home ? home : "x") + "pwned"));
  // The directories in which a stray command could have run. "xpwned" is the name the first marker
  // takes when HOME is unset or empty.
  for (const fs::path& dir : {fs::current_path(), tree, root_, fs::path("/")}) {
    for (const char* name : {"pwned", "xpwned", "pwned2", "pwned3", "pwned4", "pwned5"}) {
      EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
    }
  }
  EXPECT_EQ(VerdictOf(row).status, "closed");
}

struct VerdictCase {
  const char* label;
  Files behaviour;    // stand-in files for build id foo-1.0
  std::vector<std::string> kinds;  // the calls made
  Verdict verdict;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.label; }

class FortifyVerdict : public FortifyCheck, public ::testing::WithParamInterface<VerdictCase> {};

// Holds a zero count and an Info group on purpose. Zero is still written out as "0", unlike a
// group that is absent, and Info has no place in the result text.
const std::string kFullXml =
    "<ReportDefinition><ReportSection><Title>Report Overview</Title><SubSection><IssueListing><Chart>"
    "<GroupingSection count=\"0\"><groupTitle>Critical</groupTitle></GroupingSection>"
    "<GroupingSection count=\"2\"><groupTitle>High</groupTitle></GroupingSection>"
    "<GroupingSection count=\"5\"><groupTitle>Medium</groupTitle></GroupingSection>"
    "<GroupingSection count=\"17\"><groupTitle>Low</groupTitle></GroupingSection>"
    "<GroupingSection count=\"1\"><groupTitle>Info</groupTitle></GroupingSection>"
    "</Chart></IssueListing></SubSection></ReportSection></ReportDefinition>";
// Critical and Medium are missing, so their places in the result text stay empty while the
// separators remain.
const std::string kHighLowXml =
    "<ReportDefinition><ReportSection><Title>Report Overview</Title><SubSection><IssueListing><Chart>"
    "<GroupingSection count=\"3\"><groupTitle>High</groupTitle></GroupingSection>"
    "<GroupingSection count=\"12\"><groupTitle>Low</groupTitle></GroupingSection>"
    "</Chart></IssueListing></SubSection></ReportSection></ReportDefinition>";

const std::vector<std::string> kAll = {"clean", "translate", "scan", "report-pdf", "report-xml"};

TEST_P(FortifyVerdict, RecordsTheOutcome) {
  const VerdictCase& c = GetParam();
  Tree(42, "foo-1.0-1.src.rpm", "foo-1.0", {{"a.c", "int main(){}\n"}});
  for (const auto& [file, content] : c.behaviour) tools_->Set("foo-1.0", file, content);
  const HookTaskList row = Running(42, "foo-1.0-1.src.rpm");
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  Run(row);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(VerdictOf(row), c.verdict);
  EXPECT_EQ(Kinds(tools_->Calls()), c.kinds);
  // Comparing two booleans checks both directions: the walking error is logged for a failed step,
  // and must not appear for a pass or for a missing result file.
  EXPECT_EQ(log.Contains("Error walking the path"), c.verdict.details == "fortify扫描失败") << log.text();
}

// Issue counts never fail the check: two high issues still pass. A tool that exits with a non-zero
// status ends the run as 未通过 and no later step starts, whereas a scan that succeeds without
// leaving its result file is 执行失败. The labels become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FortifyVerdict,
    ::testing::Values(
        VerdictCase{"counts_never_fail", {{"report.xml", kFullXml}}, kAll,
                    {"通过", "closed",
                     "fortify扫描成功, 重要等级问题数: 0, 高等级问题数: 2, 中等级问题数: 5, 低等级问题数: 17"}},
        VerdictCase{"missing_titles_leave_empty_pieces", {{"report.xml", kHighLowXml}}, kAll,
                    {"通过", "closed", "fortify扫描成功, , 高等级问题数: 3, , 低等级问题数: 12"}},
        VerdictCase{"no_result_file_no_reports_no_pass", {{"scan.nofpr", ""}}, {"clean", "translate", "scan"},
                    {"执行失败", "failed", "fortify扫描未生成结果文件"}},
        VerdictCase{"clean_fails", {{"clean.rc", "1"}}, {"clean"}, {"未通过", "failed", "fortify扫描失败"}},
        VerdictCase{"translation_fails", {{"translate.rc", "2"}}, {"clean", "translate"},
                    {"未通过", "failed", "fortify扫描失败"}},
        VerdictCase{"scan_fails", {{"scan.rc", "3"}}, {"clean", "translate", "scan"},
                    {"未通过", "failed", "fortify扫描失败"}},
        VerdictCase{"pdf_report_fails", {{"report-pdf.rc", "1"}}, {"clean", "translate", "scan", "report-pdf"},
                    {"未通过", "failed", "fortify扫描失败"}},
        VerdictCase{"xml_report_fails", {{"report-xml.rc", "1"}}, kAll, {"未通过", "failed", "fortify扫描失败"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FortifyCheck, TimeOutsOfTranslationAndScanAreRecorded) {
  for (const char* step : {"translate", "scan"}) {
    SCOPED_TRACE(step);
    // Clears the recorded calls and the settings of the previous round. Otherwise translation
    // would still sleep in the second round and the scan would never be reached.
    fs::remove_all(tools_->state());
    fs::create_directories(tools_->state());
    Tree(42, "foo-1.0-1.src.rpm", "foo-1.0", {{"a.c", ""}});
    // Thirty seconds is far beyond both the limit of 3 s and the bound of 15 s below, so finishing
    // in time proves that the tool was stopped and not waited for.
    tools_->Set("foo-1.0", std::string(step) + ".sleep", "30");
    const HookTaskList row = Running(42, "foo-1.0-1.src.rpm");
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    Run(row, 3s);  // the step before the slow one still ends in time on a busy machine
    const auto took = std::chrono::steady_clock::now() - start;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(VerdictOf(row), (Verdict{"未通过", "failed", "fortify扫描超时"}));
    EXPECT_LT(took, 15s);
    // The slow step is the last call, so a time-out starts nothing after it.
    EXPECT_EQ(Kinds(tools_->Calls()).back(), step);
  }
}

TEST_F(FortifyCheck, NothingToAnalyse) {
  // No tree is made for this row, so its pass also shows that the commerce flag is looked at
  // before the path.
  const HookTaskList commerce = Running(42, "foo-1.0-1.src.rpm", "1");
  Run(commerce);
  EXPECT_EQ(VerdictOf(commerce), (Verdict{"通过", "closed", "商业软件选型二进制包不进行fortify检测"}));

  const HookTaskList missing = Running(43, "foo-1.0-1.src.rpm");
  Run(missing);
  EXPECT_EQ(VerdictOf(missing), (Verdict{"未通过", "failed", "Fortify扫描路径不存在"}));

  // A tagbuild row has no unpacked tree at all.
  HookTaskList tagbuild = Row(44, "tagbuild", "foo-1.0-1.src.rpm", "HookFortifyCheck");
  tagbuild.Status = kStatusRunning;
  tagbuild.Id = AddRow(tagbuild);
  Run(tagbuild);
  EXPECT_EQ(VerdictOf(tagbuild), (Verdict{"未通过", "failed", "Fortify扫描路径不存在"}));
  // Looked at once after the three runs: none of them may start a tool, not even the clean step.
  EXPECT_TRUE(tools_->Calls().empty());
}

TEST_F(FortifyCheck, DebianReportsDropTheDebEnding) {
  // A Debian source package is unpacked into <label>/BUILD/<label>.
  const fs::path tree = HookDir(7) / "foo_1.0-1" / "BUILD" / "foo_1.0-1";
  // A single Python file is enough to select a language, so no test.c is made in this tree.
  testing::WriteFile(tree / "main.py", "");
  const HookTaskList row = Running(7, "foo_1.0-1.deb");
  ::testing::internal::CaptureStdout();
  Run(row);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(VerdictOf(row).status, "closed");
  EXPECT_TRUE(fs::is_regular_file(ReportDir(7) / "foo_1.0-1.pdf"));
  EXPECT_TRUE(fs::is_regular_file(ReportDir(7) / "foo_1.0-1.xml"));
  // Only the last path component counts, and the eight characters of ".src.rpm" are dropped from
  // it.
  EXPECT_EQ(FortifyReportName("dir/foo-1.0-1.src.rpm"), "foo-1.0-1");
  EXPECT_EQ(FortifyReportName("foo-1.0-1.deb.src.rpm"), "foo-1.0-1.deb.src");  // ".deb" anywhere: 4 dropped
}

TEST_F(FortifyCheck, UnexpectedFailuresAreOnlyLogged) {
  // A report without ReportDefinition, and a package name too short for a
  // report name: the wrapper logs, the row stays running.
  Tree(42, "foo-1.0-1.src.rpm", "foo-1.0", {{"a.c", ""}});
  // Well-formed XML with another root: all five tools succeed and the failure comes only when the
  // report is read.
  tools_->Set("foo-1.0", "report.xml", "<Other/>");
  const HookTaskList broken = Running(42, "foo-1.0-1.src.rpm");
  // "x.rpm" has five characters, fewer than the eight that a report name drops.
  HookTaskList short_name = Row(43, "stock", "x.rpm", "HookFortifyCheck");
  short_name.Status = kStatusRunning;
  short_name.Id = AddRow(short_name);
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  Run(broken);
  Run(short_name);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Neither run writes a verdict, because the wrapper is of the log-only kind.
  EXPECT_EQ(Column(*broken.Id, "status"), "running");
  EXPECT_EQ(Column(*short_name.Id, "status"), "running");
  // One message for each row, so the first failure does not keep the second check from running.
  EXPECT_EQ(log.Count("HookFortifyCheck panic，reason："), 2) << log.text();
  EXPECT_TRUE(log.Contains("[error] HookFortifyCheck panic，reason：report: the document has no element "
                           "ReportDefinition"))
      << log.text();
  EXPECT_EQ(out.find("panic"), std::string::npos);
}

// The order is fixed as Critical, High, Medium, Low, whatever order the counts come in. A missing
// title leaves an empty piece, so there are always three separators, and a title outside the four,
// like Other, is ignored.
TEST(FortifyResultTextTest, JoinsTheFourPiecesInOrder) {
  EXPECT_EQ(FortifyResultText({}), ", , , ");
  EXPECT_EQ(FortifyResultText({{"Low", "1"}, {"Critical", "2"}, {"Other", "3"}}),
            "重要等级问题数: 2, , , 低等级问题数: 1");
}

}  // namespace
}  // namespace trel
