#pragma once
// A small table report: column headers, column widths and rows of text drawn
// as one table on A4 pages, followed by a three-line footer (time of
// writing, a note, the number of rows).
//
//   PdfConfig pdf{12, {18, 18, 78, 78}, rows, {"敏感词", "行数", "匹配内容", "文件路径"}};
//   pdf.CreatePdf("/opt/files/hook/repo/sensitive/42/foo-1.0-1");  // writes ...foo-1.0-1.pdf
//
// Messages go to standard error: which font was loaded, and whether the file
// was written.

#include <string>
#include <vector>

namespace trel {

struct PdfConfig {
  double FontSize = 12;                         // size when the font is first selected
  std::vector<double> ColWidths;                // millimetres
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::string> Headers;
  // The report's TrueType font, relative to the working directory. When it
  // cannot be loaded the report is set in "Arial".
  std::string FontFile = "tools/SourceHanSansSC-VF.ttf";

  // Draws the table and writes path + ".pdf" (creating its directory).
  // Failures are reported on standard error only.
  void CreatePdf(const std::string& path) const;
};

}  // namespace trel
