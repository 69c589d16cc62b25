// The two spec parsers of the install-script checks, on small spec texts.

#include "checks/spec/spec_parser.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace trel {
namespace {

namespace fs = std::filesystem;

class SpecFile {
 public:
  explicit SpecFile(const std::string& text) {
    path_ = fs::temp_directory_path() /
            ("spec_parser_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".spec");
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~SpecFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

struct ProfileCase {
  const char* label;
  const char* spec;
  bool modifies_profile;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.label; }

class ProfileParser : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileParser, FindsProfileChangesOnlyInsideInstallScripts) {
  SpecFile file(GetParam().spec);
  Result<ProfileSpec> spec = parseSpecFile(file.path());
  ASSERT_TRUE(spec) << spec.error().what();
  EXPECT_EQ(containsProfileModification(*spec), GetParam().modifies_profile) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Specs, ProfileParser,
    ::testing::Values(
        ProfileCase{"post with an option writes profile.d", "Name: a\n%post -p /bin/sh\necho x >> /etc/profile.d/a.sh\n",
                    true},
        ProfileCase{"bare %post opens its section", "Name: a\n%post\necho x >> /etc/profile\n", true},
        ProfileCase{"bare %post followed by CRLF", "%post\r\necho x >> /etc/profile\r\n", true},
        ProfileCase{"bare %pre, %preun and %postun", "%pre\ntrue\n%preun\ntrue\n%postun\nrm /etc/profile.d/a\n", true},
        ProfileCase{"header with blanks before it", "  %pre -p /bin/bash\nsed -i s/a/b/ /etc/profile\n", true},
        ProfileCase{"%postun keeps collecting through %changelog", "%postun \nrm -f x\n%changelog\n* edit /etc/profile\n",
                    true},
        ProfileCase{"bare %files ends the scripts", "%pre\ntrue\n%files\n/etc/profile\n", false},
        ProfileCase{"%files with an option ends them too", "%pre \ntrue\n%files -f list\n/etc/profile\n", false},
        ProfileCase{"%filesystem is not %files", "%post\ntrue\n%filesystem\n/etc/profile\n", true},
        ProfileCase{"%pretrans is not %pre", "%pretrans \n/etc/profile\n", false},
        ProfileCase{"bare %pretrans is not %pre", "%pretrans\n/etc/profile\n", false},
        ProfileCase{"bare %posttrans ends no section and opens none", "%posttrans\n/etc/profile\n", false},
        ProfileCase{"%preun! is no header", "%preun!\n/etc/profile\n", false},
        ProfileCase{"%posttrans is not %post", "%posttrans -p <lua>\n/etc/profile\n", false},
        ProfileCase{"outside any script", "Source1: /etc/profile\n%description\n/etc/profile\n", false},
        ProfileCase{"header line itself is not kept", "%preun /etc/profile\ntrue\n", false},
        ProfileCase{"last line without a line feed", "%preun \necho >> /etc/profile", true},
        ProfileCase{"Latin-1 header line (bytes, not UTF-8)", "%post -n caf\xe9\necho >> /etc/profile\n", true},
        ProfileCase{"invalid UTF-8 after %pre", "%pre \xff\xfe\nsed -i x /etc/profile\n", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ProfileParser, SectionTextsHoldTheirLinesWithoutHeaders) {
  SpecFile file("%pre \nA\nB\n%post x\nC\n%files\nD\n%preun \r\nE\r\n%files -n sub\nG\n%postun\nF");
  Result<ProfileSpec> spec = parseSpecFile(file.path());
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->PreInstall, "A\nB\n");
  EXPECT_EQ(spec->PostInstall, "C\n");
  EXPECT_EQ(spec->PreUninstall, "E\n");
  EXPECT_EQ(spec->PostUninstall, "F\n");
}

struct SudoCase {
  const char* label;
  const char* spec;
  const char* offending;  // "" when clean
};
void PrintTo(const SudoCase& c, std::ostream* os) { *os << c.label; }

class SudoParser : public ::testing::TestWithParam<SudoCase> {};

TEST_P(SudoParser, NamesTheOffendingSection) {
  SpecFile file(GetParam().spec);
  Result<ProfileSpec> spec = parseSpec(file.path());
  ASSERT_TRUE(spec) << spec.error().what();
  EXPECT_EQ(checkSudoPresence(*spec), GetParam().offending) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Specs, SudoParser,
    ::testing::Values(
        SudoCase{"chmod 0755 in %pre", "%pre \nchmod 0755 /usr/bin/x\n", "pre"},
        SudoCase{"sudo in %post", "%post -p /bin/sh\nsudo ls\n", "post"},
        SudoCase{"07 then two characters in %preun", "%preun \necho 07ab\n", "preun"},
        SudoCase{"07 at the end of a line needs two more characters", "%postun \necho 07\nx\n", ""},
        SudoCase{"07 then one character then line feed", "%postun \necho 07x\n", ""},
        SudoCase{"header line is kept and scanned", "%postun sudo\ntrue\n", "postun"},
        SudoCase{"%files with an option ends the scripts", "%post \ntrue\n%files \n/usr/bin/sudo\n", ""},
        SudoCase{"bare %files ends them too", "%post\ntrue\n%files\n/usr/bin/sudo\n", ""},
        SudoCase{"bare %pre opens its section", "%pre\nsudo true\n", "pre"},
        SudoCase{"bare %post (CRLF)", "Name: a\r\n%post\r\nchmod 0755 /x\r\n", "post"},
        SudoCase{"bare %preun", "%preun\nsudo rm x\n", "preun"},
        SudoCase{"bare %postun after a bare %files", "%files\n/usr/bin/a\n%postun\nsudo rm x\n", "postun"},
        SudoCase{"bare %pretrans and %posttrans are not %pre and %post", "%pretrans\nsudo a\n%posttrans\nsudo b\n", ""},
        SudoCase{"%postun2 is no header", "%postun2\nsudo x\n", ""},
        SudoCase{"outside any script", "Summary: sudo wrapper 0755\n%description\nsudo\n%pre \ntrue\n", ""},
        SudoCase{"%changelog after %postun is still %postun", "%postun \ntrue\n%changelog\n- use sudo\n", "postun"},
        SudoCase{"several sections: pre comes first", "%postun \nsudo x\n%pre \nsudo y\n", "pre"},
        SudoCase{"Latin-1 header line (bytes, not UTF-8)", "%post -n caf\xe9\nsudo ls\n", "post"},
        SudoCase{"07 then two Latin-1 bytes", "%preun \necho 07\xe9\xe8\n", "preun"},
        SudoCase{"Latin-1 %files line ends the scripts", "%post \ntrue\n%files -n caf\xe9\n/usr/bin/sudo\n", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(SudoParser, SectionTextsKeepTheirHeaderLines) {
  SpecFile file("Name: a\n%pre -p /bin/sh\nA\n%files -f x\nB\n%post \r\nC\r\n%files\nD\n%preun\nE\n");
  Result<ProfileSpec> spec = parseSpec(file.path());
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->PreInstall, "%pre -p /bin/sh\nA\n");
  EXPECT_EQ(spec->PostInstall, "%post \nC\n");
  EXPECT_EQ(spec->PreUninstall, "%preun\nE\n");
}

TEST(SpecReading, LineLengthLimit) {
  const std::string longest(kMaxSpecLineBytes, 'a');
  SpecFile fits("%pre \n" + longest + "\r\n" + longest + "\nsudo\n");
  Result<ProfileSpec> ok = parseSpec(fits.path());
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(checkSudoPresence(*ok), "pre");

  for (const std::string& text : {"%pre \n" + std::string(70000, 'a') + "\nsudo\n",
                                  "%pre \n" + std::string(kMaxSpecLineBytes + 1, 'a') + "\n",
                                  "%pre \n" + std::string(kMaxSpecLineBytes + 1, 'a')}) {
    SpecFile too_long(text);
    EXPECT_FALSE(parseSpec(too_long.path()));
    EXPECT_FALSE(parseSpecFile(too_long.path()));
  }
}

TEST(SpecReading, MissingFileAndSymlinkAreUnreadable) {
  EXPECT_FALSE(parseSpec("/nonexistent/dir/x.spec"));
  EXPECT_FALSE(parseSpecFile(""));

  SpecFile target("%pre \nsudo\n");
  const fs::path link = target.path() + ".link";
  fs::create_symlink(target.path(), link);
  EXPECT_FALSE(parseSpec(link.string()));
  EXPECT_FALSE(parseSpecFile(link.string()));
  fs::remove(link);
}

TEST(SpecReading, EmptyFileHasEmptySections) {
  SpecFile file("");
  Result<ProfileSpec> spec = parseSpec(file.path());
  ASSERT_TRUE(spec);
  EXPECT_EQ(checkSudoPresence(*spec), "");
  EXPECT_FALSE(containsProfileModification(*spec));
}

}  // namespace
}  // namespace trel
