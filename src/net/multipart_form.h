#pragma once
// A multipart/form-data body whose file parts stay on disk: the form is a
// list of body pieces (net/streamed_body.h), so sending it reads each file as
// the bytes go out, and every attempt reads it again.
//
//   MultipartForm form;                                  // random boundary
//   form.AddField("package_name", "hello");
//   form.AddFile("file", "hello-1.0-1.src.rpm", "/opt/files/trel/hook/7/hello-1.0-1.src.rpm");
//   HttpRequest request{"POST", url, {{"Content-Type", form.ContentType()}}};
//   request.stream = form.Body();

#include <string>
#include <string_view>

#include "net/streamed_body.h"

namespace trel {

class MultipartForm {
 public:
  MultipartForm();  // a boundary of 60 random hexadecimal digits
  explicit MultipartForm(std::string boundary);

  // A text field: its Content-Disposition names it.
  void AddField(std::string_view name, std::string_view value);
  // A file part named `field`, announced under `file_name` as
  // application/octet-stream, whose content is read from `path` when sent.
  void AddFile(std::string_view field, std::string_view file_name, const std::string& path);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;
  // The parts so far, closed by the final boundary.
  StreamedBody Body() const;

 private:
  void OpenPart(std::string headers);

  std::string boundary_;
  StreamedBody pieces_;
  bool first_ = true;
};

}  // namespace trel
