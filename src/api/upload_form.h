#pragma once
// Binding of the upload form (multipart/form-data) while the body streams
// in: the text fields are collected, the file part is written as it arrives
// to a spool file in the hook root, so a large package is never held in
// memory, whatever the order of the parts.

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

#include "api/http_fwd.h"

namespace trel {

// The uploaded file, spooled to a temporary file until it is moved to its
// place. The spool file is removed when the object goes away unless it was
// moved.
class SpooledFile {
 public:
  SpooledFile(std::string client_name, const std::string& spool_dir);
  ~SpooledFile();
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;

  // The file name exactly as the client sent it.
  const std::string& ClientName() const { return client_name_; }
  // The text after the last slash or backslash of the client's name.
  std::string BaseName() const;

  void Append(const char* data, size_t size);
  // Flushes and closes; after this the first write error (if any) is final.
  void Finish();
  // The first failure while spooling (directory, create, write).
  const std::optional<Error>& Failure() const { return failure_; }
  uint64_t Size() const { return size_; }

  // Moves the spooled content to `dir`/`name`, creating missing directories
  // with 0750. The file was created 0666 (less the umask); an existing file
  // of that name is replaced.
  Status MoveTo(const std::string& dir, const std::string& name);

 private:
  void Flush();
  void Fail(std::string what, int err);

  std::string client_name_;
  std::string spool_path_;
  int fd_ = -1;
  std::string buffer_;
  uint64_t size_ = 0;
  std::optional<Error> failure_;
  bool moved_ = false;
};

// The form of POST /hook/upload; every field is required.
struct UploadRequest {
  std::string Type;     // "type": hook ids separated by ","
  std::string KojiURL;  // "koji_url"
  std::string Tag;      // "tag"
  std::unique_ptr<SpooledFile> File;  // "file"
};

// Largest value of a text field; a larger one fails the binding.
inline constexpr size_t kMaxFormFieldBytes = 1 << 20;

// Limits of one upload (settings MAX_UPLOAD_BYTES and MAX_TYPE_PIECES).
struct UploadLimits {
  uint64_t max_body_bytes = uint64_t{8} << 30;
  size_t max_type_pieces = 64;
};

// Reads the whole request body and binds it. The binding fails (with the
// binding error's text) when the body is not multipart/form-data, is
// malformed, or lacks a field (empty text fields count as missing). Parts are
// told apart the usual way: a part with a file name is a file, one without is
// a value; the first of several parts of one name counts, unknown names are
// ignored. The file part is spooled under `spool_dir` (made 0750 when
// missing); a spooling failure does not fail the binding but is kept in
// File->Failure().
//
// The limits fail the binding too: a body whose Content-Length is over the
// limit is refused before it is read, one without a length as soon as its
// content passes the limit (the rest is not read and the spool file goes);
// more "type" pieces than allowed; a text field or file name that is not
// well-formed UTF-8 or holds a NUL byte. `body_refused` tells that the body
// was left unread, so the connection must close after the answer.
Status BindUploadRequest(const httplib::Request& req, const httplib::ContentReader& reader,
                         const std::string& spool_dir, const UploadLimits& limits, UploadRequest& out,
                         bool& body_refused);

// Makes `path` and its missing parents with `mode` (umask applies); an

}  // namespace trel
