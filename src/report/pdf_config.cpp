/*
 * Draws a PdfConfig as a table into an in-memory PdfDocument and saves it, reporting the outcome
 * only on standard error. CreatePdf takes the font lock, loads the font, hands it to the document,
 * has the table and footer drawn, then saves. The font must be set before the drawing, which
 * measures text with it.
 */
#include "report/pdf_config.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "report/pdf_document.h"
#include "report/pdf_font.h"

namespace trel {
namespace {

constexpr const char* kFallbackFamily = "Arial";

// One message, one line, straight to standard error.
void Report(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The report's font: the TrueType file, or "Arial" when it cannot be loaded.
Result<PdfFont> loadFonts(const std::string& font_file) {
  // A failed file load is only reported here; the caller sees an error only when the fallback
  // family fails too.
  Result<PdfFont> font = PdfFont::FromFile(font_file);
  if (font) {
    Report("中文字体 SourceHanSans 加载成功");
    return font;
  }
  Report(fmt::format("中文字体加载失败: {}，使用默认字体", font.error().what()));
  return PdfFont::FromFamily(kFallbackFamily);
}

void createEmployeeTable(PdfDocument& pdf, const PdfConfig& config) {
  const auto width = [&](size_t i) { return i < config.ColWidths.size() ? config.ColWidths[i] : 0.0; };
  pdf.Ln(20);

  pdf.SetFillColor({70, 130, 180});
  pdf.SetTextColor({255, 255, 255});
  pdf.SetFontSize(12);
  for (size_t i = 0; i < config.Headers.size(); ++i) {
    pdf.Cell(width(i), 10, config.Headers[i], true, PdfAlign::kCenter, true);
  }
  pdf.Ln(-1);

  pdf.SetTextColor({0, 0, 0});
  pdf.SetFontSize(9);
  // The header is drawn once, from 30 to 40 mm down the first page, so 30 rows of 8 mm end at 280
  // there and row 31, which would pass 287, starts the next page.
  for (size_t r = 0; r < config.Rows.size(); ++r) {
    pdf.SetFillColor(r % 2 == 1 ? PdfColor{245, 245, 245} : PdfColor{255, 255, 255});
    const std::vector<std::string>& row = config.Rows[r];
    for (size_t j = 0; j < row.size(); ++j) {
      const double w = width(j);
      std::string text = row[j];
      // Text may fill the column less 1 mm on each side; anything longer is cut to 2 mm less than
      // that. An 18 mm column takes 16 mm uncut and shortens wider text to at most 14 mm.
      if (pdf.StringWidth(text) > w - 2) text = TruncateText(pdf.Font(), text, w - 4, pdf.FontSize());
      pdf.Cell(w, 8, text, true, PdfAlign::kCenter, true);
    }
    pdf.Ln(-1);
  }

  pdf.Ln(15);
  pdf.SetFontSize(10);
  pdf.SetTextColor({100, 100, 100});
  const std::string lines[] = {
      "生成时间：" + LocalTimeNow(),
      "注：数据截至生成日期，如有变动请以最新数据为准。",
      fmt::format("总记录数：{} 条", config.Rows.size()),
  };
  for (size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) pdf.Ln(5);
    pdf.Cell(0, 8, lines[i], false, PdfAlign::kLeft, false);
  }
}

}  // namespace

void PdfConfig::CreatePdf(const std::string& path) const {
  const std::string file = path + ".pdf";
  Status saved;
  {
    // Declared before the document, so it is released only after the document's cairo objects are
    // destroyed.
    std::lock_guard<std::mutex> lock(PdfFontLock());
    PdfDocument pdf;
    Result<PdfFont> font = loadFonts(FontFile);
    if (!font) {
      saved = Fail(font.error());
    } else {
      pdf.SetFont(*font, FontSize);
      createEmployeeTable(pdf, *this);
      std::error_code ignored;  // a directory that cannot be made shows when the file is written
      std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
      saved = pdf.Save(file);
    }
  }
  if (saved) {
    Report("PDF文件已成功生成：" + file);
  } else {
    Report("生成PDF失败:" + saved.error().what());
  }
}

}  // namespace trel
