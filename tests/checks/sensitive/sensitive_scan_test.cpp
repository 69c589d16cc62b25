// The sensitive-word scan without the database: how matches are found on a
// line, how files are read into lines (limits, end-of-line characters, read
// failures), how the tree is walked, and that the prefiltered scan yields the
// very records of testing every pattern on every line.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checks/sensitive/sensitive_dir_scan.h"
#include "checks/sensitive/sensitive_file_scan.h"
#include "checks/sensitive/sensitive_patterns.h"
#include "checks/sensitive/sensitive_report.h"
#include "sensitive_test_support.h"
#include "support/temp_dir.h"

namespace trel {
namespace sensitive {
// Calls the matcher, the file scan and the directory walk directly on small trees in a temporary
// directory and compares records, paths and summaries. Found and Failure build the expected
// records, while the Scan and Walk helpers of the fixtures compile the patterns and return what
// the scan produced. PrefilterEquality scans one tree in both modes and requires equal records in
// equal order. On a mismatch this printer shows the record, with its text cut to 80 bytes because
// a line can be almost a mebibyte long.
void PrintTo(const ErrorInfo& e, std::ostream* os) {
  *os << "{" << e.ErrorType << ", " << e.Regexp << ", mask=" << ::testing::PrintToString(e.Mask.substr(0, 80)) << ", " << e.LineIdx
      << ", line=" << ::testing::PrintToString(std::string(e.line().substr(0, 80))) << ", " << e.Message << "}";
}
}  // namespace sensitive

namespace {

namespace fs = std::filesystem;
using sensitive::ErrorInfo;
using sensitive::Sensitive;
using testing::AsNobody;
using testing::CompilePatterns;
using testing::WriteBytes;

// Builds the record expected for one match. The line gets a string of its own, so equality with a
// scanned record rests on the text and not on a shared pointer.
ErrorInfo Found(const std::string& regexp, const std::string& mask, int64_t line_idx, const std::string& line) {
  ErrorInfo e;
  e.ErrorType = "sensitive";
  e.Regexp = regexp;
  e.Mask = mask;
  // Lines are counted from 1.
  e.LineIdx = line_idx;
  e.Line = std::make_shared<const std::string>(line);
  e.Message = "匹配到敏感词";
  return e;
}

// Uses the scan's own constructor for failures, so these tests pin the message and take the other
// fields from there.
ErrorInfo Failure(const std::string& message) { return sensitive::ReadFailure(message); }


// ---------------------------------------------------------------------------
// Matches on one line.

struct MatchCase {
  const char* pattern;
  std::string line;
  // Byte offsets, with the end exclusive.
  std::vector<std::pair<size_t, size_t>> spans;
};

class LineMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LineMatches, AreSuccessiveNonOverlappingLeftmostFirst) {
  const MatchCase& c = GetParam();
  const auto re = CompilePatterns({c.pattern});
  std::vector<std::pair<size_t, size_t>> spans;
  ForEachMatch(*re[0], c.line, [&](size_t b, size_t e) { spans.emplace_back(b, e); });
  EXPECT_EQ(spans, c.spans);
}

// ^a matches once in aa because the search after the first match still knows that it is not at the
// start of the line. On abcd the first group takes a, c then fails at b, and bcd completes the
// match. 中 has three bytes, so the empty matches of x* lie at 0, 3 and 4, while an invalid byte
// counts as one character. 密码 has six bytes, which puts the third match, after the x, at 13.
INSTANTIATE_TEST_SUITE_P(
    Table, LineMatches,
    ::testing::Values(
        MatchCase{"aa", "aaaa", {{0, 2}, {2, 4}}},
        MatchCase{"^a", "aa", {{0, 1}}},
        MatchCase{"a$", "aa", {{1, 2}}},
        MatchCase{"(a|ab)(c|bcd)", "abcd", {{0, 4}}},
        // Empty matches: none right after a match, and the search goes on
        // one character (not one byte) further.
        MatchCase{"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
        MatchCase{"x*", "中a", {{0, 0}, {3, 3}, {4, 4}}},
        MatchCase{"x*", "\xff" "a", {{0, 0}, {1, 1}, {2, 2}}},
        MatchCase{"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
        MatchCase{"\\b", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
        MatchCase{"密码", "密码密码x密码", {{0, 6}, {6, 12}, {13, 19}}}));

// ---------------------------------------------------------------------------
// One file.

class FileScan : public ::testing::Test {
 protected:
  // Each call overwrites the same file f, so a test can scan several contents in turn. Checks in
  // passing that the path is reported relative to the given directory.
  std::vector<ErrorInfo> Scan(const std::string& bytes, const std::vector<std::string>& patterns) {
    WriteBytes(dir_.path() / "f", bytes);
    const SensitivePatterns compiled(CompilePatterns(patterns));
    SensitiveFileResult r = CheckSensitiveForFile(dir_.path().string(), (dir_.path() / "f").string(), compiled);
    EXPECT_EQ(r.RelativePath, "f");
    return r.Records;
  }
  std::string Full() const { return (dir_.path() / "f").string(); }
  // The message carries the full path, which differs between runs, so it is put together when
  // needed.
  std::string TooLong() const { return "读取文件[" + Full() + "]失败，原因：单行内容过长"; }

  testing::TempDir dir_;
};

TEST_F(FileScan, RecordsComeByLineThenPatternThenPosition) {
  const std::string line3 = "token=a token=b password";
  EXPECT_THAT(Scan("x\ny\n" + line3 + "\npassword\n", {"token=.", "password"}),
              ::testing::ElementsAre(Found("token=.", "token=a", 3, line3), Found("token=.", "token=b", 3, line3),
                                     Found("password", "password", 3, line3),
                                     Found("password", "password", 4, "password")));
}

TEST_F(FileScan, EndOfLineCharactersAreDropped) {
  EXPECT_THAT(Scan("a\r\nfoo\r\nb\rfoo\n\nfoo\r", {"foo$"}),
              ::testing::ElementsAre(Found("foo$", "foo", 2, "foo"), Found("foo$", "foo", 3, "b\rfoo"),
                                     Found("foo$", "foo", 5, "foo")));
  EXPECT_THAT(Scan("\n\nfoo", {"foo"}), ::testing::ElementsAre(Found("foo", "foo", 3, "foo")));
  // An empty file has no lines, so not even ^ matches, whereas a lone newline makes one empty
  // line.
  EXPECT_THAT(Scan("", {"^"}), ::testing::IsEmpty());
  EXPECT_THAT(Scan("\n", {"^$"}), ::testing::ElementsAre(Found("^$", "", 1, "")));
}

TEST_F(FileScan, ALineMayHoldOneByteLessThanAMebibyte) {
  // The largest length that is still read; the cases below add single bytes to it.
  const std::string longest(kSensitiveMaxLine, 'x');
  // The longest line, with and without its newline, is read whole.
  EXPECT_THAT(Scan(longest + "\nfoo\n", {"foo", "xx$"}),
              ::testing::ElementsAre(Found("xx$", "xx", 1, longest), Found("foo", "foo", 2, "foo")));
  // Reaching the end of the file with a full-length line is no failure.
  EXPECT_THAT(Scan("foo\n" + longest, {"foo"}), ::testing::ElementsAre(Found("foo", "foo", 1, "foo")));
  // One byte more ends the file's scan after what was found before it.
  EXPECT_THAT(Scan("foo\n" + longest + "x\nfoo\n", {"foo"}),
              ::testing::ElementsAre(Found("foo", "foo", 1, "foo"), Failure(TooLong())));
  // The limit holds in the same way when the file ends without a newline.
  EXPECT_THAT(Scan("foo\n" + longest + "x", {"foo"}),
              ::testing::ElementsAre(Found("foo", "foo", 1, "foo"), Failure(TooLong())));
  // A carriage return counts against the limit.
  EXPECT_THAT(Scan(longest + "\r\n", {"foo"}), ::testing::ElementsAre(Failure(TooLong())));
}

TEST_F(FileScan, BinaryFileWithoutNewlineGivesOneFailure) {
  // Three mebibytes, well past the limit, with newlines replaced so that no line ever ends. The
  // pattern x occurs many times in it, yet the one record is the failure: no part of an overlong
  // line is searched.
  std::string bytes(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) {
    c = static_cast<char>(random() % 256);
    if (c == '\n') c = 'x';
  }
  EXPECT_THAT(Scan(bytes, {"x"}), ::testing::ElementsAre(Failure(TooLong())));
}

// Failure to open and failure to read have different wording. A directory can be opened for
// reading but not read, which is how the second form is reached without a broken disk.
TEST_F(FileScan, OpenAndReadFailuresAreRecords) {
  const SensitivePatterns patterns(CompilePatterns({"x"}));
  const std::string missing = (dir_.path() / "missing").string();
  SensitiveFileResult r = CheckSensitiveForFile(dir_.path().string(), missing, patterns);
  EXPECT_EQ(r.RelativePath, "missing");
  EXPECT_THAT(r.Records,
              ::testing::ElementsAre(Failure("read file error: open " + missing + ": no such file or directory")));

  const std::string sub = (dir_.path() / "sub").string();
  fs::create_directories(sub);
  r = CheckSensitiveForFile(dir_.path().string(), sub, patterns);
  EXPECT_THAT(r.Records, ::testing::ElementsAre(
                             Failure("读取文件[" + sub + "]失败，原因：read " + sub + ": is a directory")));

  WriteBytes(dir_.path() / "secret", "x\n");
  fs::permissions(dir_.path() / "secret", fs::perms::none);
  {
    // Mode bits do not hold back root, so the scan runs as nobody.
    AsNobody nobody;
    r = CheckSensitiveForFile(dir_.path().string(), (dir_.path() / "secret").string(), patterns);
  }
  EXPECT_THAT(r.Records, ::testing::ElementsAre(Failure("read file error: open " +
                                                        (dir_.path() / "secret").string() + ": permission denied")));
}

// ---------------------------------------------------------------------------
// The walk.

class DirScan : public ::testing::Test {
 protected:
  // Hands the root over unchanged, so that tests can pass a trailing slash, a link or an empty
  // string.
  SensitiveDirResult Walk(const std::string& root, const std::vector<std::string>& patterns = {"secret"}) {
    const SensitivePatterns compiled(CompilePatterns(patterns));
    return CheckSensitiveForDir(root, compiled);
  }
  // Lists the files that have records, in the order of the walk; files without any do not appear.
  static std::vector<std::string> Paths(const SensitiveDirResult& r) {
    std::vector<std::string> out;
    for (const Sensitive& s : r.Findings) out.push_back(s.FilePath);
    return out;
  }
  // The directory does not exist until a test writes into it, which UnreadableEntries relies on
  // for its missing root.
  std::string Root() const { return (dir_.path() / "tree").string(); }

  testing::TempDir dir_;
};

// Names are sorted within each directory, not as whole paths. Directory a comes before a-b, so a/x
// is listed before a-b, although comparing the full paths would put it after, since '-' sorts
// before '/'.
TEST_F(DirScan, VisitsEntriesInByteOrderHiddenOnesIncluded) {
  for (const char* name : {"b", "B", ".hidden", "a.txt", "a-b", "a/x", "a/.y/z", "_"}) {
    WriteBytes(dir_.path() / "tree" / name, std::string("secret in ") + name + "\n");
  }
  // The slash at the end of the root must not show in the relative paths.
  const SensitiveDirResult r = Walk(Root() + "/");
  EXPECT_THAT(Paths(r), ::testing::ElementsAre(".hidden", "B", "_", "a/.y/z", "a/x", "a-b", "a.txt", "b"));
  EXPECT_EQ(r.Summary, "检测敏感词完成，存在8项异常");
  EXPECT_FALSE(r.WalkError);
}

TEST_F(DirScan, SummaryCountsFilesNotMatches) {
  WriteBytes(dir_.path() / "tree/one", std::string(10, '\n') + "secret secret\nsecret\n");
  WriteBytes(dir_.path() / "tree/two", "a secret\n");
  WriteBytes(dir_.path() / "tree/clean", "nothing here\n");
  const SensitiveDirResult r = Walk(Root());
  EXPECT_EQ(r.Summary, "检测敏感词完成，存在2项异常");
  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings[0].ErrorList.size(), 3u);
  // Flattens the findings into one row per record, holding match, line number, line and path as
  // strings. The three records of one come first, so index 3 is the record of two.
  const auto rows = ProcessSensitiveData(r.Findings);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"secret", "11", "secret secret", "one"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"secret", "1", "a secret", "two"}));

  // Patterns that match nothing and an empty set give the same summary. It is not the text that
  // the check stores in hook_details for a pass.
  EXPECT_EQ(Walk(Root(), {"absent"}).Summary, "检测敏感词完成，无异常");
  EXPECT_EQ(Walk(Root(), {}).Summary, "检测敏感词完成，无异常");
}

TEST_F(DirScan, LinksAndSpecialFilesAreNeverOpened) {
  WriteBytes(dir_.path() / "outside/secret.txt", "secret\n");
  WriteBytes(dir_.path() / "tree/plain", "clean\n");
  // Both link targets contain the word, so following either would show up as a finding.
  fs::create_symlink(dir_.path() / "outside/secret.txt", dir_.path() / "tree/link-to-file");
  fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "tree/link-to-dir");
  ASSERT_EQ(::mkfifo((dir_.path() / "tree/fifo").c_str(), 0644), 0);  // opening it would block
  SensitiveDirResult r = Walk(Root());
  EXPECT_EQ(r.Summary, "检测敏感词完成，无异常");

  // A root that is itself a link is not followed either; a root file is scanned.
  fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "root-link");
  EXPECT_EQ(Walk((dir_.path() / "root-link").string()).Summary, "检测敏感词完成，无异常");
  // Relative to itself the root file has the path ".".
  r = Walk((dir_.path() / "outside/secret.txt").string());
  EXPECT_THAT(Paths(r), ::testing::ElementsAre("."));
}

TEST_F(DirScan, UnreadableEntries) {
  // A missing root stops the walk at once.
  SensitiveDirResult r = Walk(Root());
  EXPECT_EQ(r.Summary, "检测敏感词失败，原因：lstat " + Root() + ": no such file or directory");
  EXPECT_TRUE(r.WalkError);
  EXPECT_TRUE(r.Findings.empty());
  // The name after lstat is simply empty. The check stores this same text when nothing was
  // unpacked.
  EXPECT_EQ(Walk("").Summary, "检测敏感词失败，原因：lstat : no such file or directory");

  // An unreadable file is a finding; an unlistable directory stops the walk,
  // keeping what was found before it.
  WriteBytes(dir_.path() / "tree/a", "secret\n");
  WriteBytes(dir_.path() / "tree/b", "clean\n");
  WriteBytes(dir_.path() / "tree/c/inner", "secret\n");
  // Sorted after c, so its absence from the results shows that the walk ended there.
  WriteBytes(dir_.path() / "tree/d", "secret\n");
  fs::permissions(dir_.path() / "tree/b", fs::perms::none);
  fs::permissions(dir_.path() / "tree/c", fs::perms::none);
  {
    AsNobody nobody;
    r = Walk(Root());
  }
  EXPECT_EQ(r.Summary, "检测敏感词失败，原因：open " + Root() + "/c: permission denied");
  // b counts as a finding and the walk went on past it; c ended the walk without becoming a
  // finding.
  EXPECT_THAT(Paths(r), ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(r.Findings[1].ErrorList,
              ::testing::ElementsAre(Failure("read file error: open " + Root() + "/b: permission denied")));
  // Gives the rights back so that the temporary directory can be listed and removed.
  fs::permissions(dir_.path() / "tree/c", fs::perms::owner_all);
}

TEST_F(DirScan, NestingDeeperThan256DirectoriesStopsTheWalk) {
  fs::path deep = dir_.path() / "tree";
  // 256 levels below the root are still walked; the directory e added later is the 257th.
  for (int i = 0; i < 256; ++i) deep /= "d";
  WriteBytes(deep / "f", "secret\n");
  EXPECT_EQ(Walk(Root()).Summary, "检测敏感词完成，存在1项异常");
  WriteBytes(deep / "e" / "f", "secret\n");
  const SensitiveDirResult r = Walk(Root());
  // The error ends the whole walk, so f, found a moment ago, is no longer reached.
  EXPECT_EQ(r.Summary, "检测敏感词失败，原因：open " + (deep / "e").string() + ": more than 256 nested directories");
  EXPECT_TRUE(r.Findings.empty());  // "e" comes before "f"
}

TEST_F(DirScan, StopsAtTheLimitsOfWhatARunKeeps) {
  WriteBytes(dir_.path() / "tree/a", "secret secret secret\nsecret\n");
  WriteBytes(dir_.path() / "tree/b", "secret secret\n");
  WriteBytes(dir_.path() / "tree/c", "secret\n");
  const SensitivePatterns patterns(CompilePatterns({"secret"}));
  // The limit of five records spans files. a uses four, the first match in b is the fifth, and the
  // second one does not fit, so the scan stops in b and keeps four and one.
  SensitiveDirResult r = CheckSensitiveForDir(Root(), patterns, SensitiveLimits{5, size_t{1} << 20});
  EXPECT_EQ(r.Summary, "检测敏感词失败，原因：too many findings (more than 5 records or 1048576 bytes); "
                       "the scan stopped in " + Root() + "/b");
  EXPECT_TRUE(r.WalkError);
  ASSERT_THAT(Paths(r), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(r.Findings[0].ErrorList.size(), 4u);
  EXPECT_EQ(r.Findings[1].ErrorList.size(), 1u);

  // Long matches count by their bytes: the second 10,000-byte line and its
  // match no longer fit.
  const std::string line(10000, 'x');
  WriteBytes(dir_.path() / "long/f", line + "\n" + line + "\n");
  const SensitivePatterns any(CompilePatterns({"x+"}));
  // x+ takes a whole line as one match. Line and match come to about 20,000 bytes per record, so
  // one record fits into 30,000 and two do not.
  r = CheckSensitiveForDir((dir_.path() / "long").string(), any, SensitiveLimits{100, 30000});
  EXPECT_TRUE(r.WalkError);
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_EQ(r.Findings[0].ErrorList.size(), 1u);
}

// ---------------------------------------------------------------------------
// The prefiltered scan equals the plain loop, record for record.

// Patterns that exercise what the prefilter must get right: anchors at line
// ends (also before a dropped carriage return), word boundaries, classes that
// match a newline, dot-all, empty matches, case folding, Chinese, and the
// patterns it must leave to the plain path (\A, \z, multi-line switched off).
const std::vector<std::string> kEdgePatterns = {
    "password", "(?i)copyright", "密码", "内部资料", "\\p{Han}{3}", "[\\x{4e00}-\\x{9fa5}]{2}[0-9]",
    "^#include", "\\.h>$", "^$", "\\s+$", "^\\s*}", "\\bint\\b", "\\Bnt\\B", "[^[:space:]]{40,}",
    "[^a]{3}b", "a\\s*b", "(?s)e.f", "^x*$", "c?$", "(?U)r+", "1[0-9]{2}\\.[0-9]+", "10\\.[0-9]{1,3}\\.[0-9]{1,3}",
    "\\Aint", "return;\\z", "(?-m:^#define)", "(?i-m)^static", "ÿ", "[[:^alpha:]]{6}", "\\C\\C\\Cz",
    "\\x00", "\r", "^\\t", "foo(bar|baz)?$",
};

// Strings words together until the text has at least the given size. The list mixes in broken
// UTF-8, a zero byte and carriage returns, and repeats newline and space to make them frequent.
std::string SyntheticText(unsigned seed, size_t bytes) {
  static const std::vector<std::string> words = {
      "int", "print", "password", "Copyright", "COPYRIGHT", "密码", "内部资料", "机密文件", "中文字符",
      "#include <a.h>", "10.1.2.3", "192.168.1.1", "123.45", "return;", "static", "#define X", "}",
      "e\nf", "a  b", "ab", "xxxx", "rrr", "ÿ", "\xff\xfe", "\xe4\xb8", "\t", "\r", "\r\n", "\n", "\n", "\n",
      " ", " ", " ", "foobar", "foo", std::string("\0", 1), "zzz", "cab", "\xc3\xbfz"};
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < bytes) {
    // Takes the generator's raw output, which the standard fixes, so a seed gives the same text
    // with any standard library.
    out += words[random() % words.size()];
    // About one word in 20,000 is followed by a run of 70,000 to 139,999 bytes, long but still far
    // below the line limit.
    if (random() % 20000 == 0) out += std::string(70000 + random() % 70000, 'q');  // long lines
  }
  return out;
}

class PrefilterEquality : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tree = dir_.path() / "tree";
    // The sizes double from file to file: 150,000, 300,000 and 600,000 bytes, each with its own
    // seed.
    for (unsigned i = 0; i < 3; ++i) WriteBytes(tree / ("synthetic" + std::to_string(i)), SyntheticText(i, 150000 << i));
    WriteBytes(tree / "crlf-at-block-edges", [] {
      std::string s;
      // The growing number changes the length of the lines, so the \r\n pairs fall at shifting
      // offsets and some can straddle the edge of a read block.
      for (int i = 0; s.size() < (300 << 10); ++i) s += "line " + std::to_string(i) + " static int\r\n";
      return s;
    }());
    WriteBytes(tree / "ends-in-cr", "int\r\nfoo\r");
    // One byte over the limit: the first password is found, the failure follows, and the second
    // password is never reached.
    WriteBytes(tree / "too-long-midway", "password\n" + std::string(kSensitiveMaxLine + 1, 'a') + "\npassword\n");
    WriteBytes(tree / "empty", "");
    WriteBytes(tree / "newlines", std::string(70000, '\n'));
    // Real files of this machine: C headers and a program.
    size_t copied = 0;
    for (const auto& e : fs::recursive_directory_iterator("/usr/include/linux")) {
      // Tested before each copy, so the total may pass one mebibyte by the last file. The order of
      // the iterator does not matter, as both modes scan the same copies.
      if (copied > (1 << 20)) break;
      // is_regular_file follows links, hence the separate test for them.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const fs::path to = tree / "include" / fs::relative(e.path(), "/usr/include/linux");
      fs::create_directories(to.parent_path());
      fs::copy_file(e.path(), to);
      copied += e.file_size();
    }
    fs::copy_file("/bin/ls", tree / "ls");
  }

  // Compiles the patterns anew for each call, so that mode and memory limit are the only
  // differences between two scans.
  std::vector<Sensitive> Scan(const std::vector<std::string>& sources, SensitiveScanMode mode,
                              int64_t max_mem = int64_t{64} << 20) {
    const SensitivePatterns patterns(CompilePatterns(sources), mode, max_mem);
    SensitiveDirResult r = CheckSensitiveForDir((dir_.path() / "tree").string(), patterns);
    // A walk that stopped early would leave two cut-off results to compare, so it fails the test.
    EXPECT_FALSE(r.WalkError) << r.Summary;
    // Findings is a member, which a plain return would copy.
    return std::move(r.Findings);
  }

  // Compares step by step rather than as whole lists, so that a difference names its file and
  // record. Sizes are checked first because the loops index both sides.
  static void ExpectSame(const std::vector<Sensitive>& got, const std::vector<Sensitive>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t f = 0; f < got.size(); ++f) {
      ASSERT_EQ(got[f].FilePath, want[f].FilePath);
      ASSERT_EQ(got[f].ErrorList.size(), want[f].ErrorList.size()) << got[f].FilePath;
      for (size_t i = 0; i < got[f].ErrorList.size(); ++i) {
        ASSERT_EQ(got[f].ErrorList[i], want[f].ErrorList[i]) << got[f].FilePath << " record " << i;
      }
    }
  }

  testing::TempDir dir_;
};

TEST_F(PrefilterEquality, EdgePatternsOverSyntheticAndRealFiles) {
  const SensitivePatterns compiled(CompilePatterns(kEdgePatterns));
  // Guards the split itself: adding a pattern that the prefilter cannot take changes this number.
  EXPECT_EQ(compiled.unfiltered(), 4u);  // \A, \z, (?-m:...), (?i-m)
  // The result of the plain loop is the reference for the three prefiltered scans below.
  const std::vector<Sensitive> plain = Scan(kEdgePatterns, SensitiveScanMode::kEveryPattern);
  size_t records = 0;
  for (const Sensitive& s : plain) records += s.ErrorList.size();
  // Makes sure that the comparison rests on many records and not on two nearly empty lists.
  EXPECT_GT(records, 10000u);
  ExpectSame(Scan(kEdgePatterns, SensitiveScanMode::kPrefiltered), plain);
  // With an automaton memory too small for the set the results stay the same.
  for (const int64_t max_mem : {int64_t{1} << 14, int64_t{1} << 18}) {
    // 16 KiB and 256 KiB, against the default of 64 MiB.
    ExpectSame(Scan(kEdgePatterns, SensitiveScanMode::kPrefiltered, max_mem), plain);
  }
}

// Unlike ^$ or c?$ in the edge set, none of these patterns can match an empty line, so the
// prefilter has lines to drop, and dropping one too many would lose a record here.
TEST_F(PrefilterEquality, SparseWords) {
  const std::vector<std::string> words = {"password", "密码", "ioctl", "(?i)licen[cs]e", "\\b0x[0-9a-f]{8}\\b",
                                          "^#define\\s+\\w+_H$", "struct \\w+ \\{$", "(内部|机密)\\S{0,4}(文件|资料)"};
  ExpectSame(Scan(words, SensitiveScanMode::kPrefiltered), Scan(words, SensitiveScanMode::kEveryPattern));
}

}  // namespace
}  // namespace trel
