/*
 * Builds a multipart/form-data body as a list of pieces. Each added part contributes its delimiter
 * and headers as one piece and its content as the next, and Body closes the list with the final
 * delimiter. The boundary in ContentType must be the one used in the pieces, so both come from the
 * same form object.
 */
#include "net/multipart_form.h"

#include <random>

#include <fmt/format.h>

namespace trel {
namespace {

std::string RandomBoundary() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  // Sixty characters stay within the 70 that the multipart format allows for a boundary.
  for (int i = 0; i < 60; ++i) out.push_back("0123456789abcdef"[digit(device)]);
  return out;
}

// A name inside a quoted header parameter: backslash and quote escaped, and
// line breaks (which would start a header of their own) dropped.
std::string Quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

MultipartForm::MultipartForm() : MultipartForm(RandomBoundary()) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartForm::OpenPart(std::string headers) {
  // The line break before a later delimiter belongs to the delimiter, so it ends the previous
  // content without adding to it.
  const std::string opening = first_ ? fmt::format("--{}\r\n", boundary_) : fmt::format("\r\n--{}\r\n", boundary_);
  first_ = false;
  // `headers` ends with its own line break; the one added here makes the blank line before the
  // content.
  pieces_.push_back(BodyPiece::Text(opening + headers + "\r\n"));
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  OpenPart(fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", Quoted(name)));
  pieces_.push_back(BodyPiece::Text(std::string(value)));
}

void MultipartForm::AddFile(std::string_view field, std::string_view file_name, const std::string& path) {
  OpenPart(fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: application/octet-stream\r\n",
      Quoted(field), Quoted(file_name)));
  pieces_.push_back(BodyPiece::File(path));
}

std::string MultipartForm::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

StreamedBody MultipartForm::Body() const {
  // Closes a copy, so parts can still be added and Body called again.
  StreamedBody body = pieces_;
  body.push_back(BodyPiece::Text(first_ ? fmt::format("--{}--\r\n", boundary_)
                                        : fmt::format("\r\n--{}--\r\n", boundary_)));
  return body;
}

}  // namespace trel
