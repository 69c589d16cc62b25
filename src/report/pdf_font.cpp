/*
 * Measures, cuts and draws text, with FreeType for the widths and cairo for the drawing. FromFile
 * and FromFamily both end in LoadFace, which keeps loaded faces in a process-wide cache; a PdfFont
 * is just a pointer to one. GlyphFor picks the face and glyph for a character, and measuring,
 * cutting and drawing all rest on it, so text is drawn as wide as it was measured. The caches have
 * no lock of their own, so callers hold PdfFontLock().
 */
#include "report/pdf_font.h"

#include <sys/stat.h>

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "report/utf8.h"

namespace trel {

// One opened font, with its lookups remembered as they are made. cairo draws from the same
// FT_Face, so `ft` must stay open as long as `cairo` is in use.
struct PdfFont::Face {
  FT_Face ft = nullptr;
  cairo_font_face_t* cairo = nullptr;
  std::unordered_map<unsigned, double> advances;  // glyph index -> thousandths of an em
  std::unordered_map<char32_t, unsigned> glyphs;  // character -> glyph index (0: none)

  unsigned GlyphIndex(char32_t c) {
    const auto it = glyphs.find(c);
    if (it != glyphs.end()) return it->second;
    const unsigned index = FT_Get_Char_Index(ft, c);
    // A missing glyph is remembered as 0 too, so it is not looked up again.
    glyphs.emplace(c, index);
    return index;
  }

  double Advance(unsigned index) {
    const auto it = advances.find(index);
    if (it != advances.end()) return it->second;
    FT_Fixed units = 0;
    if (FT_Get_Advance(ft, index, FT_LOAD_NO_SCALE, &units) != 0) units = 0;
    // Scales design units to an em of 1000: 1229 units in a 2048-unit em give 600.1, rounded to
    // 600. LoadFace has already ruled out a zero units_per_EM.
    const double width = std::round(static_cast<double>(units) * 1000.0 / ft->units_per_EM);
    advances.emplace(index, width);
    return width;
  }
};

namespace {

using Face = PdfFont::Face;

std::string FreeTypeError(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text != nullptr ? std::string(text) : fmt::format("FreeType error {:#x}", error);
}

FT_Library Library() {
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    FT_Init_FreeType(&lib);
    return lib;
  }();
  return library;
}

// Loaded faces by file, face index, size and modification time: a file that
// is replaced is loaded again.
using FaceKey = std::tuple<std::string, int, long long, long long>;
std::map<FaceKey, std::unique_ptr<Face>>& Faces() {
  // Entries are never removed, so the raw Face pointers held by PdfFont and FallbackFace stay
  // valid even after a file is replaced and loaded again.
  static std::map<FaceKey, std::unique_ptr<Face>> faces;
  return faces;
}

Result<Face*> LoadFace(const std::string& path, int index) {
  // stat supplies the size and time for the key, and gives a plain message for a missing file
  // before FreeType is asked.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(fmt::format("open {}: {}", path, reason));
  }
  const FaceKey key{path, index, static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime)};
  auto& faces = Faces();
  if (auto it = faces.find(key); it != faces.end()) return it->second.get();
  if (Library() == nullptr) return Fail(std::string("FreeType could not be initialised"));
  FT_Face ft = nullptr;
  if (const FT_Error error = FT_New_Face(Library(), path.c_str(), index, &ft); error != 0) {
    return Fail(fmt::format("{}: {}", path, FreeTypeError(error)));
  }
  if (!FT_IS_SCALABLE(ft) || ft->units_per_EM == 0) {
    FT_Done_Face(ft);
    return Fail(fmt::format("{}: not a scalable font", path));
  }
  auto face = std::make_unique<Face>();
  face->ft = ft;
  face->cairo = cairo_ft_font_face_create_for_ft_face(ft, 0);
  if (cairo_font_face_status(face->cairo) != CAIRO_STATUS_SUCCESS) {
    return Fail(fmt::format("{}: {}", path, cairo_status_to_string(cairo_font_face_status(face->cairo))));
  }
  Face* raw = face.get();
  faces.emplace(key, std::move(face));
  return raw;
}

bool FontconfigReady() {
  static const bool ready = FcInit() == FcTrue;
  return ready;
}

// The file fontconfig matches for `pattern` (which it takes over).
Result<Face*> MatchFace(FcPattern* pattern) {
  // Taking ownership first means the early returns free the pattern as well.
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> owned(pattern, &FcPatternDestroy);
  if (!FontconfigReady()) return Fail(std::string("fontconfig could not be initialised"));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern, &result),
                                                                 &FcPatternDestroy);
  FcChar8* file = nullptr;
  int index = 0;
  if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) {
    return Fail(std::string("fontconfig found no font"));
  }
  FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
  return LoadFace(reinterpret_cast<const char*>(file), index);
}

// A face that has a glyph for `c`, found through fontconfig; nullptr when
// the system has none.
Face* FallbackFace(char32_t c) {
  static std::unordered_map<char32_t, Face*> by_char;
  if (auto it = by_char.find(c); it != by_char.end()) return it->second;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* chars = FcCharSetCreate();
  FcCharSetAddChar(chars, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, chars);
  FcCharSetDestroy(chars);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  Face* found = nullptr;
  // fontconfig returns its nearest match, which need not cover `c`, so the glyph is checked here.
  if (Result<Face*> face = MatchFace(pattern); face && (*face)->GlyphIndex(c) != 0) found = *face;
  // A miss is stored as nullptr, so a character costs at most one fontconfig search.
  by_char.emplace(c, found);
  return found;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

std::mutex& PdfFontLock() {
  static std::mutex lock;
  return lock;
}

Result<PdfFont> PdfFont::FromFile(const std::string& path) {
  Result<Face*> face = LoadFace(path, 0);
  if (!face) return Fail(face.error());
  return PdfFont(*face);
}

Result<PdfFont> PdfFont::FromFamily(const std::string& family) {
  // The name is parsed as a fontconfig pattern, so it can carry properties after a colon, as in
  // "Arial:bold".
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  if (pattern == nullptr) return Fail(fmt::format("bad font name {}", family));
  Result<Face*> face = MatchFace(pattern);
  if (!face) return Fail(Wrap(family + ": ", face.error()));
  return PdfFont(*face);
}

PdfFont::Glyph PdfFont::GlyphFor(char32_t c) const {
  if (IsControl(c)) c = U' ';  // tabs and other control bytes take the room of a blank
  if (const unsigned index = primary_->GlyphIndex(c); index != 0) return {primary_, index, primary_->Advance(index)};
  if (Face* fallback = FallbackFace(c); fallback != nullptr) {
    const unsigned index = fallback->GlyphIndex(c);
    return {fallback, index, fallback->Advance(index)};
  }
  // No font has the character: glyph 0 of the report's own font stands in, and its width counts.
  return {primary_, 0, primary_->Advance(0)};
}

std::vector<double> PdfFont::Advances(const std::u32string& text) const {
  std::vector<double> out;
  out.reserve(text.size());
  for (const char32_t c : text) out.push_back(GlyphFor(c).advance);
  return out;
}

double PdfFont::Width(std::string_view text, double size_pt) const {
  double sum = 0;
  for (const double a : Advances(DecodeUtf8(text))) sum += a;
  // At 12 pt an em is 4.23 mm, so advances summing to 1500 measure 6.35 mm.
  return sum / 1000.0 * (size_pt * 25.4 / 72.0);
}

void PdfFont::Draw(cairo_t* cr, double x, double y, std::string_view text, double size_pt) const {
  const double size_mm = size_pt * 25.4 / 72.0;
  const std::u32string chars = DecodeUtf8(text);
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  std::string utf8;
  Face* run_face = nullptr;
  // cairo draws with one face per call, so neighbouring characters of the same face are gathered
  // and put out together. At the first character nothing is gathered yet, and the early return
  // comes before the null run_face is used.
  const auto flush = [&] {
    if (glyphs.empty()) return;
    cairo_set_font_face(cr, run_face->cairo);
    cairo_set_font_size(cr, size_mm);
    cairo_show_text_glyphs(cr, utf8.data(), static_cast<int>(utf8.size()), glyphs.data(),
                           static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                           static_cast<cairo_text_cluster_flags_t>(0));
    glyphs.clear();
    clusters.clear();
    utf8.clear();
  };
  double pen = x;
  for (const char32_t c : chars) {
    const Glyph g = GlyphFor(c);
    if (g.face != run_face) {
      flush();
      run_face = g.face;
    }
    const size_t before = utf8.size();
    AppendUtf8(IsControl(c) ? U' ' : c, &utf8);
    glyphs.push_back({g.index, pen, y});
    // Each cluster ties one character's bytes to its single glyph, which lets the PDF's text be
    // searched and copied. A control character goes in as the blank it is drawn as.
    clusters.push_back({static_cast<int>(utf8.size() - before), 1});
    pen += g.advance / 1000.0 * size_mm;
  }
  flush();
}

std::string TruncateText(const PdfFont& font, std::string_view text, double maximum, double size_pt) {
  const double size_mm = size_pt * 25.4 / 72.0;
  const std::u32string chars = DecodeUtf8(text);
  const std::vector<double> advances = font.Advances(chars);
  double total = 0;
  for (const double a : advances) total += a;
  // Text that fits goes back byte for byte; only cut text is rebuilt from the decoded characters.
  if (total / 1000.0 * size_mm <= maximum) return std::string(text);
  const double available = maximum - font.Width("...", size_pt);
  // The longest prefix of at most n-1 characters that fits. Prefix widths
  // only grow with their length, so it is found by bisection.
  std::vector<double> prefix(chars.size() + 1, 0);
  for (size_t k = 0; k < chars.size(); ++k) prefix[k + 1] = prefix[k] + advances[k];
  // For five characters of 500 at 12 pt (2.12 mm each) and 5.8 mm available, the search starts
  // with lo = 0 and hi = 4, tries 2 (4.23 mm, fits), then 3 (6.35 mm, too wide), and ends at 2.
  size_t lo = 0, hi = chars.empty() ? 0 : chars.size() - 1;  // answer in [lo, hi]; 0 means none
  while (lo < hi) {
    // Rounding up keeps mid above lo, so `lo = mid` makes progress; rounding down would loop
    // forever once hi is lo + 1.
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (prefix[mid] / 1000.0 * size_mm <= available) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  if (lo == 0) return "...";
  std::string out;
  for (size_t i = 0; i < lo; ++i) AppendUtf8(chars[i], &out);
  return out + "...";
}

}  // namespace trel
