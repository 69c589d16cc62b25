#pragma once
// A portrait A4 PDF laid out in millimetres as rows of cells: left, top and
// right margins of 10 mm, 1 mm of room inside a cell on each side of its
// text, and an automatic page break when a cell would reach into the bottom
// margin of 10 mm (the cell goes to the top of a new page, at the same x).
// The document is drawn with cairo into memory and written once, to a file,
// by Save.

#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "report/pdf_font.h"

namespace trel {

struct PdfColor {
  int r = 0, g = 0, b = 0;
};

enum class PdfAlign { kLeft, kCenter };

class PdfDocument {
 public:
  static constexpr double kPageWidth = 210.0;
  static constexpr double kPageHeight = 297.0;
  static constexpr double kMargin = 10.0;      // left, top, right
  static constexpr double kBottomMargin = 10.0;
  static constexpr double kCellMargin = 1.0;
  static constexpr double kLineWidth = 0.2;    // cell borders

  // Starts the document with its first page; the caller holds PdfFontLock().
  PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;
  ~PdfDocument();

  void SetFont(const PdfFont& font, double size_pt);
  void SetFontSize(double size_pt) { font_size_ = size_pt; }
  double FontSize() const { return font_size_; }
  const PdfFont& Font() const { return *font_; }
  void SetFillColor(PdfColor c) { fill_ = c; }
  void SetTextColor(PdfColor c) { text_ = c; }

  // Width of `text` in the current font and size, in millimetres.
  double StringWidth(std::string_view text) const;

  // Draws a cell of width w (0: up to the right margin) and height h at the
  // current position and moves right by its width.
  void Cell(double w, double h, std::string_view text, bool border, PdfAlign align, bool fill);
  // Moves to the left margin, h lower (h < 0: by the height of the last cell).
  void Ln(double h);

  double X() const { return x_; }
  double Y() const { return y_; }
  int Pages() const { return pages_; }

  // Writes the document to `path` (through a new file beside it, renamed
  // over any file of that name). Errors read like "open <path>: <reason>".
  Status Save(const std::string& path);

 private:
  void AddPage();

  cairo_surface_t* surface_ = nullptr;  // PDF surface writing into bytes_
  std::string bytes_;
  cairo_t* cr_ = nullptr;
  const PdfFont* font_ = nullptr;
  double font_size_ = 12;
  PdfColor fill_{255, 255, 255};
  PdfColor text_{0, 0, 0};
  double x_ = kMargin;
  double y_ = kMargin;
  double last_height_ = 0;
  int pages_ = 0;
};

}  // namespace trel
