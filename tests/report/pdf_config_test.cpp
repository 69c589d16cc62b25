// The table report: layout checked through poppler's pdftotext, pdfinfo and
// pdffonts on the written file; the font, its fallback and the messages on
// standard error; cutting cell texts to their column.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/pdf_config.h"
#include "report/pdf_font.h"
#include "report/utf8.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::kCjkFont;
using testing::ShellOutput;

// Extracts the text of one page: -f and -l get the same number, and the final "-" sends the result
// to standard output. With -layout the cells of a row stay on one line, which lets the tests match
// a whole row with one pattern.
std::string PageText(const fs::path& pdf, int page) {
  return ShellOutput(fmt::format("pdftotext -layout -f {0} -l {0} '{1}' -", page, pdf.string()));
}

// Finds "Pages:" in pdfinfo's output and reads the number after its six characters; stoi skips the
// padding. Without that label, as when pdfinfo could not read the file, the count is 0.
int Pages(const fs::path& pdf) {
  const std::string info = ShellOutput("pdfinfo '" + pdf.string() + "'");
  const size_t at = info.find("Pages:");
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
}

// Cells are matched to the widths and headers by position, so a row needs four of them in this
// order.
PdfConfig Table(std::vector<std::vector<std::string>> rows, const std::string& font = kCjkFont) {
  PdfConfig config;
  config.FontSize = 12;
  config.ColWidths = {18, 18, 78, 78};
  config.Headers = {"敏感词", "行数", "匹配内容", "文件路径"};
  config.Rows = std::move(rows);
  config.FontFile = font;
  return config;
}

class PdfReport : public ::testing::Test {
 protected:
  // Writes the report and returns what it printed on standard error.
  std::string Create(const PdfConfig& config, const fs::path& path) {
    ::testing::internal::CaptureStderr();
    // Nothing comes back from the call here, so success and failure are told apart by the captured
    // messages and by the file itself. The capture has to be collected before another one starts,
    // as gtest allows one at a time.
    config.CreatePdf(path.string());
    return ::testing::internal::GetCapturedStderr();
  }

  testing::TempDir dir_;
};

TEST_F(PdfReport, FortyRowsSpreadOverTwoPagesWithoutASecondHeader) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 40; ++i) {
    // Zero-padded numbers keep each marker distinct: "row-30" can't match inside another row's
    // text. The line number is i + 1, so row 39 shows 40.
    rows.push_back({fmt::format("密码{:02}", i), std::to_string(i + 1), fmt::format("row-{:02} password=机密", i),
                    fmt::format("src/file{:02}.c", i)});
  }
  // The name holds dots on purpose: ".pdf" must be appended, giving foo-1.0-1.pdf, while replacing
  // the extension would give foo-1.pdf.
  const fs::path base = dir_.path() / "repo" / "42" / "foo-1.0-1";  // directories made on the way
  const std::string messages = Create(Table(rows), base);
  const fs::path pdf = base.string() + ".pdf";
  EXPECT_EQ(messages, "中文字体 SourceHanSans 加载成功\nPDF文件已成功生成：" + pdf.string() + "\n");
  ASSERT_TRUE(fs::is_regular_file(pdf));
  EXPECT_EQ(Pages(pdf), 2);

  const std::string first = PageText(pdf, 1);
  const std::string second = PageText(pdf, 2);
  EXPECT_THAT(first, ::testing::ContainsRegex("敏感词 +行数 +匹配内容 +文件路径"));
  EXPECT_THAT(first, ::testing::ContainsRegex("密码00 +1 +row-00 password=机密 +src/file00.c"));
  // Page one ends with the thirtieth row, numbered 29; rows 30 to 39 go on to page two.
  EXPECT_THAT(first, HasSubstr("row-29"));
  EXPECT_THAT(first, Not(HasSubstr("row-30")));
  EXPECT_THAT(second, Not(HasSubstr("文件路径")));
  EXPECT_THAT(second, ::testing::ContainsRegex("密码39 +40 +row-39 password=机密 +src/file39.c"));
  EXPECT_THAT(second, ::testing::ContainsRegex("生成时间：[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(second, HasSubstr("注：数据截至生成日期，如有变动请以最新数据为准。"));
  EXPECT_THAT(second, HasSubstr("总记录数：40 条"));

  // Written again, the file is replaced.
  const std::string again = Create(Table({{"a", "1", "b", "c"}}), base);
  EXPECT_THAT(again, HasSubstr("PDF文件已成功生成"));
  // With one row the first page is also the last, so the closing total is found there.
  EXPECT_THAT(PageText(pdf, 1), HasSubstr("总记录数：1 条"));
  // One directory entry means that the second run wrote over the same name and left no temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(pdf.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PdfReport, LongCellsAreCutOnWholeCharacters) {
  const std::string line = "这是一个很长的中文句子，其中包含敏感词密码以及更多的说明文字，一直写到超出列宽为止。";
  const fs::path base = dir_.path() / "cut";
  Create(Table({{"密码", "7", line, "a/b.c"}}), base);
  const std::string text = PageText(base.string() + ".pdf", 1);
  const size_t at = text.find("这是");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t dots = text.find("...", at);
  ASSERT_NE(dots, std::string::npos) << text;
  const std::string shown = text.substr(at, dots - at);
  // rfind with position 0 is a starts-with test. The dots were left out of the shown text above,
  // as they are not part of the line.
  EXPECT_EQ(line.rfind(shown, 0), 0u) << shown;  // a prefix of the line, cut between characters
  // Chinese characters take three bytes each in UTF-8, so this asks for more than ten of them and
  // catches a cut that comes far too early.
  EXPECT_GT(shown.size(), 30u);
}

TEST_F(PdfReport, MissingFontFallsBackToArialWithACjkFontForChinese) {
  const fs::path base = dir_.path() / "arial";
  // The tools directory is not created, so opening the font fails with "no such file"; the report
  // must still be written.
  const std::string missing = (dir_.path() / "tools" / "SourceHanSansSC-VF.ttf").string();
  const std::string messages = Create(Table({{"密码", "3", "password: 机密", "docs/readme"}}, missing), base);
  EXPECT_EQ(messages, "中文字体加载失败: open " + missing +
                          ": no such file or directory，使用默认字体\nPDF文件已成功生成：" + base.string() +
                          ".pdf\n");
  const std::string fonts = ShellOutput("pdffonts '" + base.string() + ".pdf'");
  // Liberation Sans for the Latin text and a second, CJK font (gbsn00lp's
  // BousungEG here) for the Chinese.
  EXPECT_THAT(fonts, HasSubstr("LiberationSans"));
  EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 4) << fonts;  // two heading lines, two fonts
  EXPECT_THAT(PageText(base.string() + ".pdf", 1), ::testing::ContainsRegex("密码 +3 +password: 机密 +docs/readme"));
}

TEST_F(PdfReport, UnwritableTargetIsReported) {
  // The temporary stream is closed at the end of this statement. A regular file now stands where
  // the report needs a directory, hence "not a directory" in the message below.
  std::ofstream(dir_.path() / "file") << "x";
  const fs::path base = dir_.path() / "file" / "sub" / "report";
  const std::string messages = Create(Table({{"a", "1", "b", "c"}}), base);
  EXPECT_THAT(messages, HasSubstr("生成PDF失败:open " + base.string() + ".pdf: not a directory\n"));
  EXPECT_FALSE(fs::exists(base.string() + ".pdf"));
}

TEST(TruncateText, KeepsWholeCharactersThatFitWithTheDots) {
  // Declared before the font, the lock is released after the font is destroyed, so it covers
  // loading, measuring and freeing.
  std::lock_guard<std::mutex> lock(PdfFontLock());
  Result<PdfFont> font = PdfFont::FromFile(kCjkFont);
  ASSERT_TRUE(font) << font.error().what();
  const double size = 9;
  const double dots = font->Width("...", size);
  struct Case {
    std::string text;
    double maximum;
  };
  // The cases cover a text that fits, narrow and wide characters, a mixture, a column too small
  // for one character, and invalid bytes. At size 9 a Chinese character is 3.175 mm wide, so
  // fifteen need about 47.6 against a maximum of 14.
  for (const Case& c : {Case{"short", 74}, Case{std::string(300, 'w'), 74}, Case{"中文字符串很长很长很长很长很长", 14},
                        Case{"a中b文c" + std::string(50, 'x'), 14}, Case{"中文", 1}, Case{"\xff\xfe中文中文中文中文", 8}}) {
    const std::string out = TruncateText(*font, c.text, c.maximum, size);
    if (font->Width(c.text, size) <= c.maximum) {
      EXPECT_EQ(out, c.text);
      continue;
    }
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "...");
    const std::u32string kept = DecodeUtf8(out.substr(0, out.size() - 3));
    const std::u32string all = DecodeUtf8(c.text);
    ASSERT_LE(kept.size(), all.size());
    EXPECT_EQ(all.substr(0, kept.size()), kept) << c.text;  // whole characters, invalid bytes as U+FFFD
    // When no character fits, the dots stand alone and may themselves be wider than the column, as
    // with a maximum of 1, so their width isn't checked.
    if (kept.empty()) {
      EXPECT_EQ(out, "...");
    } else {
      EXPECT_LE(font->Width(out, size), c.maximum + 1e-9) << out;
    }
    // Maximal: one more character would not fit.
    if (kept.size() + 1 < all.size()) {
      // Rebuilds the kept text plus the next character: i runs up to and including kept.size(),
      // which the condition above keeps inside the text. That longer text must exceed the room
      // left beside the dots.
      std::string longer;
      for (size_t i = 0; i <= kept.size(); ++i) AppendUtf8(all[i], &longer);
      EXPECT_GT(font->Width(longer, size), c.maximum - dots) << longer;
    }
  }
  EXPECT_NEAR(font->Width("中", 9), 1.0 * 9 * 25.4 / 72, 1e-9);  // one em
}

}  // namespace
}  // namespace trel
