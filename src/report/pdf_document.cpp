/*
 * Keeps a cursor in millimetres and draws cells at it with cairo, which streams the PDF bytes into
 * a string that Save writes to disk. Cell moves the cursor right and breaks pages; Ln moves it
 * down without checking the page end and leaves the break to the next Cell. A font must be set
 * before text is measured, and Save comes last because it finishes the surface.
 */
#include "report/pdf_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cairo-pdf.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace trel {
namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void SetColor(cairo_t* cr, PdfColor c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// A name for the new file beside `path` that no other writer uses.
std::string TemporaryName(const std::string& path) {
  // The process id separates processes, the counter separates calls within one, and the clock
  // value helps against leftovers of an earlier process with the same id.
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}.{}-{}-{}.tmp", path, ::getpid(), counter++, now);
}

}  // namespace

PdfDocument::PdfDocument() {
  surface_ = cairo_pdf_surface_create_for_stream(&AppendBytes, &bytes_, kPageWidth * kPointsPerMm,
                                                 kPageHeight * kPointsPerMm);
  cr_ = cairo_create(surface_);
  cairo_scale(cr_, kPointsPerMm, kPointsPerMm);  // user space in millimetres
  cairo_set_line_width(cr_, kLineWidth);
  AddPage();
}

PdfDocument::~PdfDocument() {
  // Destroying an unfinished surface still writes into bytes_, which is alive here because members
  // are destroyed after this body.
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

void PdfDocument::AddPage() {
  if (pages_ > 0) cairo_show_page(cr_);
  ++pages_;
  x_ = kMargin;
  y_ = kMargin;
}

void PdfDocument::SetFont(const PdfFont& font, double size_pt) {
  // Only the address is kept, so the font must outlive its use by the document.
  font_ = &font;
  font_size_ = size_pt;
}

double PdfDocument::StringWidth(std::string_view text) const { return font_->Width(text, font_size_); }

void PdfDocument::Cell(double w, double h, std::string_view text, bool border, PdfAlign align, bool fill) {
  // A cell ending exactly at 287 mm still fits. Keeping x lets the rest of a row continue in its
  // own column.
  if (y_ + h > kPageHeight - kBottomMargin) {
    const double x = x_;
    AddPage();
    x_ = x;
  }
  if (w == 0) w = kPageWidth - kMargin - x_;
  if (fill || border) {
    cairo_rectangle(cr_, x_, y_, w, h);
    if (fill) {
      SetColor(cr_, fill_);
      if (border) {
        // The path must survive the fill, since the border strokes the same rectangle.
        cairo_fill_preserve(cr_);
      } else {
        cairo_fill(cr_);
      }
    }
    if (border) {
      SetColor(cr_, PdfColor{0, 0, 0});
      cairo_stroke(cr_);
    }
  }
  if (!text.empty() && font_ != nullptr) {
    const double dx = align == PdfAlign::kCenter ? (w - StringWidth(text)) / 2 : kCellMargin;
    const double size_mm = font_size_ / kPointsPerMm;
    SetColor(cr_, text_);
    // The baseline sits a little below the middle: a 10 mm cell at 12 pt (4.23 mm) puts it 5 +
    // 1.27 = 6.27 mm from the top.
    font_->Draw(cr_, x_ + dx, y_ + 0.5 * h + 0.3 * size_mm, text, font_size_);
  }
  last_height_ = h;
  x_ += w;
}

void PdfDocument::Ln(double h) {
  x_ = kMargin;
  y_ += h < 0 ? last_height_ : h;
}

Status PdfDocument::Save(const std::string& path) {
  // Output still held by cairo reaches bytes_ only now, so this must precede the status check and
  // the write.
  cairo_surface_finish(surface_);
  if (const cairo_status_t status = cairo_surface_status(surface_); status != CAIRO_STATUS_SUCCESS) {
    return Fail(fmt::format("cairo: {}", cairo_status_to_string(status)));
  }
  const std::string temporary = TemporaryName(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, Reason(errno)));
  size_t written = 0;
  int error = 0;
  while (written < bytes_.size()) {
    const ssize_t n = ::write(fd, bytes_.data() + written, bytes_.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  // Renaming within one directory swaps the finished file in at once, so a reader of `path` sees
  // the old file or the whole new one.
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return Fail(fmt::format("rename {}: {}", path, Reason(error)));
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return Fail(fmt::format("write {}: {}", path, Reason(error)));
  }
  return Ok();
}

}  // namespace trel
