#pragma once
// The font a PDF report is set in: a TrueType file, or a family the system
// knows through fontconfig ("Arial"). A character the font has no glyph for
// is set in a font fontconfig finds for it (a CJK font for Chinese text when
// the font is "Arial"), so no text prints as empty boxes. Widths come from
// the glyphs' advance widths, in thousandths of an em, without kerning.
//
// Fonts are loaded once per process and kept. Whoever uses a PdfFont (or
// cairo) holds PdfFontLock(): one report at a time.

#include <cairo.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace trel {

// Serialises report writing: FreeType, fontconfig and cairo's font caches are
// shared by the whole process.
std::mutex& PdfFontLock();

class PdfFont {
 public:
  // A TrueType (or OpenType) file. Errors read like "open <path>: no such
  // file or directory".
  static Result<PdfFont> FromFile(const std::string& path);
  // The file fontconfig gives for a family name.
  static Result<PdfFont> FromFamily(const std::string& family);

  // Width of `text` in millimetres at `size_pt` points.
  double Width(std::string_view text, double size_pt) const;
  // The advance widths (thousandths of an em) of each character of `text`.
  std::vector<double> Advances(const std::u32string& text) const;
  // Draws `text` with its left end at x and its baseline at y (user space in
  // millimetres) at `size_pt` points, in the current source colour.
  void Draw(cairo_t* cr, double x, double y, std::string_view text, double size_pt) const;

  struct Face;  // one loaded font file (kept for the life of the process)

 private:
  explicit PdfFont(Face* primary) : primary_(primary) {}
  struct Glyph {
    Face* face;
    unsigned index;
    double advance;  // thousandths of an em
  };
  Glyph GlyphFor(char32_t c) const;

  Face* primary_;
};

// `text` cut so that it is at most `maximum` millimetres wide at `size_pt`:
// unchanged when it fits; otherwise the longest prefix of whole characters
// that fits together with "...", followed by "..."; "..." alone when no
// prefix fits. Invalid UTF-8 bytes come out as U+FFFD.
std::string TruncateText(const PdfFont& font, std::string_view text, double maximum, double size_pt);

}  // namespace trel
