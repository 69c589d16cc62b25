// Extraction of package payloads: the files rpm2cpio | cpio -i would give for
// a sound package, and nothing at all outside the unpack directory for a
// hostile one.

#include "pipeline/archive_extract.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/archive_craft.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::CraftArchive;
using testing::CraftFormat;
using testing::Member;

// Every path under `root` except the `skip` subtree, with the contents of
// regular files and the targets of symlinks.
std::map<std::string, std::string> Snapshot(const fs::path& root, const fs::path& skip) {
  // Keyed by relative path, so two snapshots compare equal whatever order the directory walk
  // gives. An added, removed, retyped or rewritten entry shows as a differing key or value.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      // Without this the walk would still go down into the skipped directory and record its
      // contents. The comparison above is by spelling, so `skip` has to be built from the same
      // `root` to match.
      it.disable_recursion_pending();
      continue;
    }
    // The status of the link itself, not of what it points to: a link to a file is recorded as "->
    // target", so swapping a file for a link with the same contents is noticed.
    const auto status = it->symlink_status();
    std::string value = "dir";
    if (fs::is_symlink(status)) value = "-> " + fs::read_symlink(it->path()).string();
    if (fs::is_regular_file(status)) value = testing::ReadAll(it->path());
    out[fs::relative(it->path(), root).string()] = value;
  }
  return out;
}

// Gives each test a scratch tree with the unpack directory three levels down, at
// root_/hook/42/foo-1.0-1. A name that starts with "../../../outside/" therefore lands exactly in
// root_/outside, which is what the relative paths in the case tables count on. Changing the depth
// of target() would leave those cases aiming at nothing.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised names hold a slash
    // The process id and the test name together keep tests that run at the same time out of each
    // other's trees.
    root_ = fs::temp_directory_path() / ("prepare_extract_" + std::to_string(::getpid()) + "_" + name);
    // Leftovers of an earlier process with the same id would otherwise show up as extracted files.
    fs::remove_all(root_);
    fs::create_directories(root_ / "outside");
    fs::create_directories(target());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test body runs. Tests compare this file with "original" to detect an overwrite, not just a
    // new file.
    std::ofstream(root_ / "outside" / "victim.txt") << "original";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path target() const { return root_ / "hook" / "42" / "foo-1.0-1"; }
  fs::path outside() const { return root_ / "outside"; }

  fs::path root_;
};

TEST_F(ExtractTest, SoundSourceRpmGivesItsFilesAndAListing) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.source_files = {{"README", "hello\n"}};
  spec.header_lines = {"Source1: fix.patch"};
  spec.extra_sources = {{"fix.patch", "--- a\n+++ b\n"}};
  // The package is built in pkgs/, next to the hook tree and not inside target(), so files found
  // in target() can only come from the extraction.
  const fs::path srpm = testing::BuildSourceRpm(spec, root_ / "pkgs");

  ExtractResult r = ExtractPackageSafely(srpm.string(), target().string());
  // The streamed text is evaluated only when the check fails, which is when r.error holds a value;
  // on success nothing dereferences the empty optional.
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_TRUE(r.refused.empty());
  EXPECT_TRUE(fs::is_regular_file(target() / "foo.spec"));
  EXPECT_TRUE(fs::is_regular_file(target() / "foo-1.0.tar.gz"));
  EXPECT_EQ(testing::ReadAll(target() / "fix.patch"), "--- a\n+++ b\n");
  // The listing has one member name to a line and a closing count of blocks, in the manner of
  // cpio's own output.
  EXPECT_NE(r.listing.find("foo.spec\n"), std::string::npos);
  EXPECT_NE(r.listing.find(" blocks\n"), std::string::npos);

  // Extracting again over the same tree (a retried task) succeeds.
  EXPECT_FALSE(ExtractPackageSafely(srpm.string(), target().string()).error);
}

// The member name has a line break and tabs in it but no slash or "..", so it is a valid name and
// has to be extracted; only its form in the listing is at stake.
TEST_F(ExtractTest, AMemberNameCannotForgeALogLine) {
  const fs::path archive = root_ / "forge.cpio";
  testing::CraftArchive(archive, {{"x\n2099-01-01 00:00:00.000\tERROR\tforged", Member::kFile, "x"}},
                        CraftFormat::kCpioNewc);
  ExtractResult r = ExtractPackageSafely(archive.string(), target().string());
  // The doubled backslashes stand for the two visible characters \n and \t: the line break and the
  // tabs must come out escaped, leaving the whole name on one line.
  EXPECT_NE(r.listing.find("x\\n2099-01-01 00:00:00.000\\tERROR\\tforged\n"), std::string::npos) << r.listing;
  // The counterpart of the check above: no real line break may come before the date, or the rest
  // of the name would start a line of its own.
  EXPECT_EQ(r.listing.find("\n2099"), std::string::npos);
}

// One archive to build, used by two suites with opposite expectations: HostileArchive wants an
// error, LinkOutOfTheTree wants success with the link skipped. In a member the third value is the
// contents of a file, or the target of a symbolic or hard link.
struct HostileCase {
  const char* label;
  CraftFormat format;
  std::vector<Member> members;  // "@OUT@" in a name or target stands for the outside directory
};
// Lets googletest print the label of a failing case instead of the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostileArchive : public ExtractTest, public ::testing::WithParamInterface<HostileCase> {};

// The case tables are built when the tests are registered, before a fixture has chosen its root_,
// so absolute paths can be filled in only at run time. Just the first placeholder is replaced:
// "@OUT@/evil.txt" becomes root_/outside/evil.txt. Text without one comes back unchanged.
std::string Expand(std::string text, const fs::path& out) {
  const size_t at = text.find("@OUT@");
  if (at != std::string::npos) text.replace(at, 5, out.string());
  return text;
}

TEST_P(HostileArchive, WritesNothingOutsideAndReportsTheRefusal) {
  // A copy, since the parameter is const and shared, while names and targets are rewritten below.
  std::vector<Member> members = GetParam().members;
  for (Member& m : members) {
    m.name = Expand(m.name, outside());
    m.data = Expand(m.data, outside());
  }
  // A sound member before and after: the refusal costs only the bad entries.
  members.insert(members.begin(), Member{"before.txt", Member::kFile, "b"});
  members.push_back(Member{"after.txt", Member::kFile, "a"});
  const fs::path archive = root_ / "hostile.bin";
  CraftArchive(archive, members, GetParam().format);
  // Taken after the archive is written, so hostile.bin is in both snapshots and does not count as
  // a change. target() is left out because it is meant to change.
  const auto before = Snapshot(root_, target());

  ExtractResult r = ExtractPackageSafely(archive.string(), target().string());

  // Checked before the error is asserted: ASSERT_TRUE ends the test, and a write outside should be
  // reported even when no error came back.
  EXPECT_EQ(Snapshot(root_, target()), before) << GetParam().label;
  EXPECT_EQ(testing::ReadAll(outside() / "victim.txt"), "original");
  ASSERT_TRUE(r.error) << GetParam().label;
  EXPECT_FALSE(r.refused.empty());
  EXPECT_TRUE(fs::is_regular_file(target() / "before.txt"));
  EXPECT_TRUE(fs::is_regular_file(target() / "after.txt"));
}

// Plain "../../../outside" climbs from target() to root_. The chain cases need the links resolved:
// by text alone "t/t/t/../../../outside" cancels down to "outside" inside the tree, but with t ->
// "." each t stays in place and the three ".." climb to root_. Each chain case also has a member
// whose path runs through a link, and that is what makes it an error. Tests are named by index
// because labels contain spaces and punctuation, which googletest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Members, HostileArchive,
    ::testing::Values(
        HostileCase{"dot-dot member", CraftFormat::kCpioNewc, {{"../../../outside/evil.txt", Member::kFile, "x"}}},
        HostileCase{"dot-dot in the middle", CraftFormat::kCpioNewc, {{"a/../../../../outside/evil", Member::kFile, "x"}}},
        HostileCase{"absolute member", CraftFormat::kCpioNewc, {{"@OUT@/evil.txt", Member::kFile, "x"}}},
        HostileCase{"absolute overwrite", CraftFormat::kCpioNewc, {{"@OUT@/victim.txt", Member::kFile, "pwned"}}},
        HostileCase{"hard link out of the tree",
                    CraftFormat::kPaxTar,
                    {{"hl", Member::kHardlink, "../../../outside/victim.txt"}}},
        HostileCase{"hard link to an absolute path", CraftFormat::kPaxTar, {{"hl", Member::kHardlink, "@OUT@/victim.txt"}}},
        HostileCase{"hard link to a symlink that points out",
                    CraftFormat::kPaxTar,
                    {{"s", Member::kSymlink, "@OUT@/victim.txt"}, {"h", Member::kHardlink, "s"}}},
        HostileCase{"device node", CraftFormat::kCpioNewc, {{"null", Member::kCharDevice, ""}}},
        HostileCase{"link chain: t -> . then BUILD through t, and a write through BUILD",
                    CraftFormat::kCpioNewc,
                    {{"t", Member::kSymlink, "."},
                     {"BUILD", Member::kSymlink, "t/t/t/../../../outside"},
                     {"BUILD/victim.txt", Member::kFile, "pwned"},
                     {"BUILD/evil.txt", Member::kFile, "x"}}},
        HostileCase{"link chain made before its first link exists",
                    CraftFormat::kPaxTar,
                    {{"x", Member::kSymlink, "d/t/d/t/../../../outside/victim.txt"},
                     {"d/t", Member::kSymlink, ".."},
                     {"d/t/d/t/inner.txt", Member::kFile, "x"}}},
        HostileCase{"directory entry through a link chain",
                    CraftFormat::kCpioNewc,
                    {{"t", Member::kSymlink, "."}, {"up", Member::kSymlink, "t/t/t/../../.."},
                     {"up/outside/sub", Member::kDir, ""}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Links that lead out of the tree are not made, and cost the package
// nothing: what a later member writes "through" one lands in a directory of
// that name inside the tree.
class LinkOutOfTheTree : public ExtractTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(LinkOutOfTheTree, IsSkippedAndLoggedWhileTheRestIsExtracted) {
  std::vector<Member> members = GetParam().members;
  // Only link targets and contents are expanded here; the member names in this suite's table hold
  // no placeholder.
  for (Member& m : members) m.data = Expand(m.data, outside());
  members.push_back(Member{"after.txt", Member::kFile, "a"});
  const fs::path archive = root_ / "links.bin";
  CraftArchive(archive, members, GetParam().format);
  // As above, taken once the archive exists, so the archive itself is no difference.
  const auto before = Snapshot(root_, target());
  // Has to exist before the extraction, or the line about skipped links would go uncaptured.
  testing::LogCapture log;

  ExtractResult r = ExtractPackageSafely(archive.string(), target().string());

  EXPECT_FALSE(r.error) << r.error->what();
  EXPECT_FALSE(r.unsafe());
  // Each case must put its outward link first and have no second one: the list is compared with
  // that single name, and the log line below expects a count of 1.
  EXPECT_EQ(r.skipped_links, std::vector<std::string>{members.front().name});
  // The name may exist as a directory, made for a later member such as link/evil.txt, but it must
  // not be a link.
  EXPECT_FALSE(fs::is_symlink(target() / members.front().name));
  EXPECT_EQ(Snapshot(root_, target()), before);
  EXPECT_EQ(testing::ReadAll(outside() / "victim.txt"), "original");
  EXPECT_TRUE(fs::is_regular_file(target() / "after.txt"));
  EXPECT_TRUE(log.Contains("1 symbolic link(s) leading out of the tree skipped: " + members.front().name))
      << log.text();
}

// A relative target is measured from the directory of the link. For "a/b/up" the target
// "../../../x" goes to a, then to the top of the tree, and the third step leaves it. For "up" at
// the top, the same three steps reach root_, so "../../../outside" names the real outside
// directory.
INSTANTIATE_TEST_SUITE_P(
    Members, LinkOutOfTheTree,
    ::testing::Values(
        HostileCase{"absolute link, the autotools way", CraftFormat::kPaxTar,
                    {{"COPYING", Member::kSymlink, "/usr/share/automake-1.16/COPYING"}}},
        HostileCase{"write through an absolute symlink",
                    CraftFormat::kCpioNewc,
                    {{"link", Member::kSymlink, "@OUT@"}, {"link/evil.txt", Member::kFile, "x"},
                     {"link/victim.txt", Member::kFile, "pwned"}}},
        HostileCase{"write through a relative symlink",
                    CraftFormat::kCpioNewcGzip,
                    {{"up", Member::kSymlink, "../../../outside"}, {"up/victim.txt", Member::kFile, "pwned"}}},
        HostileCase{"symlinked directory then a directory entry below it",
                    CraftFormat::kCpioNewc,
                    {{"d", Member::kSymlink, "@OUT@"}, {"d/sub", Member::kDir, ""}}},
        HostileCase{"BUILD pointing out, for rpmbuild to follow", CraftFormat::kCpioNewc,
                    {{"BUILD", Member::kSymlink, "@OUT@"}}},
        HostileCase{"relative link climbing out", CraftFormat::kCpioNewc,
                    {{"a/b/up", Member::kSymlink, "../../../x"}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A ".." in a target is no reason to drop a link as long as it ends inside: sub/up -> "../README"
// starts in sub and reaches README at the top. The target of sub/here steps into a directory that
// does not exist and back out, which must not raise an error either.
TEST_F(ExtractTest, LinksInsideTheTreeAreKept) {
  const fs::path archive = root_ / "a.cpio";
  CraftArchive(archive,
               {{"README", Member::kFile, "hi"}, {"docs", Member::kSymlink, "README"},
                {"sub/up", Member::kSymlink, "../README"}, {"sub/here", Member::kSymlink, "./././x/.."}},
               CraftFormat::kCpioNewc);
  ExtractResult r = ExtractPackageSafely(archive.string(), target().string());
  ASSERT_FALSE(r.error) << r.error->what();
  // The target is kept as it was written, neither made absolute nor resolved.
  EXPECT_EQ(fs::read_symlink(target() / "docs"), "README");
  EXPECT_EQ(testing::ReadAll(target() / "sub" / "up"), "hi");
}

// The same chain as in the HostileArchive table, but with no member written through it, so the
// package stays sound and just the link is dropped. docs uses the same t -> "." links and resolves
// to README in the tree, which shows that a chain is judged by where it ends.
TEST_F(ExtractTest, LinkChainsLeadingOutAreRemovedAndInnerOnesKept) {
  const fs::path archive = root_ / "a.cpio";
  CraftArchive(archive,
               {{"t", Member::kSymlink, "."},
                {"BUILD", Member::kSymlink, "t/t/t/../../../outside"},
                {"README", Member::kFile, "hi"},
                {"docs", Member::kSymlink, "t/t/README"}},
               CraftFormat::kCpioNewc);
  ExtractResult r = ExtractPackageSafely(archive.string(), target().string());
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_FALSE(r.unsafe());
  EXPECT_EQ(r.skipped_links, std::vector<std::string>{"BUILD"});
  // Asks about the link itself: a plain exists() on the path follows a link and would report on
  // its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "BUILD")));
  EXPECT_EQ(testing::ReadAll(target() / "docs"), "hi");
  // A link that was taken away again must not stay in the list of written entries.
  EXPECT_EQ(std::count(r.written.begin(), r.written.end(), "BUILD"), 0);
}

// A cap is set by naming one field of UnpackLimits; the fields left out keep their defaults, so
// each case crosses just the one it names.
struct CapCase {
  const char* label;
  UnpackLimits limits;
  std::vector<Member> members;
  const char* crossed;  // part of the error and the log line
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.label; }

class UnpackCaps : public ExtractTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(UnpackCaps, CrossingACapStopsAndRemovesEverythingWritten) {
  const fs::path archive = root_ / "bomb.cpio";
  CraftArchive(archive, GetParam().members, CraftFormat::kCpioNewcGzip);
  // Put there before the extraction: the clean-up may remove what this run wrote, but not the
  // whole directory.
  std::ofstream(target() / "kept-from-before") << "mine";
  testing::LogCapture log;

  ExtractResult r = ExtractPackageSafely(archive.string(), target().string(), std::nullopt, GetParam().limits);

  ASSERT_TRUE(r.error);
  // Tells a crossed cap from other errors. It also makes the result unsafe(), unlike a skipped
  // link.
  EXPECT_TRUE(r.limit_crossed);
  EXPECT_TRUE(r.unsafe());
  EXPECT_NE(std::string(r.error->what()).find(GetParam().crossed), std::string::npos) << r.error->what();
  EXPECT_TRUE(log.Contains(GetParam().crossed)) << log.text();
  // The top level is enough: a file left in a/ or d/ would keep that directory here as well. With
  // one expected name the order of the walk does not matter.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept-from-before"});
}

// The sums are over the whole archive: 6 + 6 = 12 bytes cross a cap of 10 although each file is
// below it. Directory members count as entries, so d, d/1 and d/2 fill a cap of 3 and d/3 crosses
// it. The file name counts towards the depth: a/b/c is 3 and passes, a/b/c2/d is 4. In each case
// something sound comes first, so there is something to remove.
INSTANTIATE_TEST_SUITE_P(
    Caps, UnpackCaps,
    ::testing::Values(
        CapCase{"bytes", UnpackLimits{.max_bytes = 1000},
                {{"a/small", Member::kFile, "x"}, {"big", Member::kFile, std::string(4000, 'z')}},
                "more than 1000 bytes"},
        CapCase{"bytes over many files", UnpackLimits{.max_bytes = 10},
                {{"a", Member::kFile, "123456"}, {"b", Member::kFile, "123456"}}, "more than 10 bytes"},
        CapCase{"entries", UnpackLimits{.max_entries = 3},
                {{"d", Member::kDir, ""}, {"d/1", Member::kFile, "1"}, {"d/2", Member::kFile, "2"},
                 {"d/3", Member::kFile, "3"}},
                "more than 3 entries"},
        CapCase{"depth", UnpackLimits{.max_depth = 3},
                {{"a/b/c", Member::kFile, "fine"}, {"a/b/c2/d", Member::kFile, "deep"}},
                "deeper than 3 path elements"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The caps are inclusive: 5 + 5 bytes, 2 entries and a/b at depth 2 meet all three exactly. The
// directory a is made for a/b without being a member, and it is not counted as an entry.
TEST_F(ExtractTest, ArchiveAtTheCapsIsExtracted) {
  const fs::path archive = root_ / "a.cpio";
  CraftArchive(archive, {{"a/b", Member::kFile, "12345"}, {"c", Member::kFile, "12345"}}, CraftFormat::kCpioNewc);
  ExtractResult r = ExtractPackageSafely(archive.string(), target().string(), std::nullopt,
                                         UnpackLimits{.max_bytes = 10, .max_entries = 2, .max_depth = 2});
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(testing::ReadAll(target() / "a" / "b"), "12345");
}

// The order of the members matters: lnk is a link first, its target gets contents, then a file of
// the link's name arrives. Opening lnk for writing would follow the link and put "pwned" into
// victim.txt, so the old link has to go before the file is made.
TEST_F(ExtractTest, FileOverASymlinkReplacesTheLinkNotItsTarget) {
  const fs::path archive = root_ / "a.cpio";
  CraftArchive(archive,
               {{"lnk", Member::kSymlink, "victim.txt"}, {"victim.txt", Member::kFile, "inner"},
                {"lnk", Member::kFile, "pwned"}},
               CraftFormat::kCpioNewc);
  ExtractResult r = ExtractPackageSafely(archive.string(), target().string());
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(testing::ReadAll(target() / "victim.txt"), "inner");
  EXPECT_FALSE(fs::is_symlink(target() / "lnk"));
  EXPECT_EQ(testing::ReadAll(target() / "lnk"), "pwned");
}

TEST_F(ExtractTest, HostileSourceRpmBuiltAtTestTime) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.source_files = {{"README", "hello\n"}};
  // Supplies a real package for CraftRpmWithPayload to work from; the members listed below become
  // the payload of the second file.
  const fs::path real = testing::BuildSourceRpm(spec, root_ / "pkgs");
  const fs::path hostile = root_ / "pkgs" / "evil-1.0-1.src.rpm";
  testing::CraftRpmWithPayload(real,
                               {{"evil.spec", Member::kFile, "Name: evil\n"},
                                {"../../../outside/escaped.txt", Member::kFile, "x"},
                                {(outside() / "abs.txt").string(), Member::kFile, "x"},
                                {"link", Member::kSymlink, outside().string()},
                                {"link/through.txt", Member::kFile, "x"}},
                               hostile);
  // root_/none does not exist, so nothing is skipped and the whole of outside is compared.
  const auto before = Snapshot(root_ / "outside", root_ / "none");

  ExtractResult r = ExtractPackageSafely(hostile.string(), target().string());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.refused.size(), 2u) << r.error->what();  // the two names leading out
  // link/through.txt is neither refused nor written outside: the link was not made, so the name
  // leads to an ordinary path in the tree.
  EXPECT_EQ(r.skipped_links, std::vector<std::string>{"link"});
  EXPECT_EQ(Snapshot(root_ / "outside", root_ / "none"), before);
  EXPECT_EQ(testing::ReadAll(target() / "evil.spec"), "Name: evil\n");
}

TEST_F(ExtractTest, GarbageAndMissingFilesAreErrors) {
  const fs::path garbage = root_ / "garbage.src.rpm";
  std::ofstream(garbage) << "this is not a package\n";
  ExtractResult r = ExtractPackageSafely(garbage.string(), target().string());
  ASSERT_TRUE(r.error);
  // A file that is not recognised as an archive leaves no partial result.
  EXPECT_TRUE(r.written.empty());

  EXPECT_TRUE(ExtractPackageSafely((root_ / "missing.src.rpm").string(), target().string()).error);
  EXPECT_TRUE(ExtractPackageSafely(garbage.string(), (root_ / "no-such-dir").string()).error);
}

// A name is rejected when it is empty, starts with a slash or has ".." as a whole path element.
// Dots that are part of a longer element, as in "..a" or "a/..b", are ordinary characters.
TEST(MemberNames, SafeNames) {
  for (const char* ok : {"a", "./a", "a/b", "a//b", "a/./b", "..a", "a..", "a/..b"}) {
    EXPECT_TRUE(IsSafeMemberName(ok)) << ok;
  }
  // "a/../b" looks harmless as text, but if a is a symbolic link the ".." starts from the link's
  // target, so the element is rejected wherever it stands.
  for (const char* bad : {"", "/a", "..", "../a", "a/..", "a/../b", "//a"}) {
    EXPECT_FALSE(IsSafeMemberName(bad)) << bad;
  }
}

}  // namespace
}  // namespace trel
