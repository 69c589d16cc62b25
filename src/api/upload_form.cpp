/*
 * Binds a streamed multipart upload, keeping text fields in memory and sending the file part
 * through a buffer to a temporary file. BindUploadRequest switches a sink at each part header, and
 * the content callback feeds that sink while enforcing the size limits. Checks on the collected
 * values run only after the whole body has been read. SpooledFile remembers its first failure and
 * reports it from MoveTo, which must succeed for the content to outlive the object.
 */
#include "api/upload_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <httplib.h>

#include "api/utf8.h"
#include "exec/command_text.h"
#include "pkg/files.h"

namespace trel {
namespace {

constexpr size_t kSpoolBufferBytes = 256 * 1024;

std::string SpoolName() {
  // One generator per thread, so concurrent uploads need no lock here. A repeated name is harmless
  // because the constructor creates the file exclusively.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".upload-{:016x}.part", rng());
}

std::string RequiredError(const char* field) {
  return fmt::format("Key: 'UploadRequest.{}' Error:Field validation for '{}' failed on the 'required' tag", field,
                     field);
}

}  // namespace

SpooledFile::SpooledFile(std::string client_name, const std::string& spool_dir)
    : client_name_(std::move(client_name)) {
  if (Status dir = MakeDirAll(spool_dir, 0750); !dir) {
    failure_ = dir.error();
    return;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = spool_dir + "/" + SpoolName();
    // O_EXCL makes the open fail when the name exists, so another upload's spool file is never
    // overwritten. Only that case is retried with a new name; other errors end the attempt at
    // once.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      spool_path_ = std::move(path);
      buffer_.reserve(kSpoolBufferBytes);
      return;
    }
    if (errno != EEXIST) {
      Fail("open " + path, errno);
      return;
    }
  }
  Fail("open " + spool_dir, EEXIST);
}

SpooledFile::~SpooledFile() {
  if (fd_ >= 0) ::close(fd_);
  // After a successful move the content belongs to the target path, and nothing is left to remove.
  // An empty path means no file was created.
  if (!moved_ && !spool_path_.empty()) ::unlink(spool_path_.c_str());
}

// The client's name after its last slash or backslash, as the answer quotes
// it; "." and ".." are refused when the file is saved.
std::string SpooledFile::BaseName() const {
  const size_t cut = client_name_.find_last_of("/\\");
  return cut == std::string::npos ? client_name_ : client_name_.substr(cut + 1);
}

void SpooledFile::Fail(std::string what, int err) {
  // Keeps the first failure, since later ones are usually its consequences.
  if (!failure_) failure_ = Error(fmt::format("{}: {}", what, ErrnoText(err)));
}

void SpooledFile::Append(const char* data, size_t size) {
  size_ += size;
  if (failure_ || fd_ < 0) return;  // keep reading the body; the failure is answered later
  // Older bytes must reach the file before newer ones. With 200 KiB buffered and 100 KiB arriving,
  // the 200 are written and the 100 buffered. A chunk of 256 KiB or more always finds the buffer
  // empty after this line, so the assign below loses nothing.
  if (buffer_.size() + size > kSpoolBufferBytes) Flush();
  if (size >= kSpoolBufferBytes) {
    buffer_.assign(data, size);
    Flush();
  } else {
    buffer_.append(data, size);
  }
}

void SpooledFile::Flush() {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; a call interrupted by a
  // signal is repeated.
  while (!failure_ && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write " + spool_path_, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

void SpooledFile::Finish() {
  if (fd_ < 0) return;
  Flush();
  // close can report a write error that was delayed until now. Setting fd_ to -1 makes a second
  // Finish a no-op, which MoveTo and the binding rely on.
  if (::close(fd_) != 0 && !failure_) Fail("close " + spool_path_, errno);
  fd_ = -1;
  // Swapping with an empty string releases the buffer's memory; clear() would keep the capacity.
  std::string().swap(buffer_);
}

Status SpooledFile::MoveTo(const std::string& dir, const std::string& name) {
  Finish();
  if (failure_) return trel::Fail(*failure_);
  if (name.empty()) return trel::Fail(fmt::format("invalid file name {:?}", client_name_));
  if (Status made = MakeDirAll(dir, 0750); !made) return made;
  const std::string target = dir + "/" + name;
  // rename works only within one filesystem, so the spool directory and the target must share one.
  if (::rename(spool_path_.c_str(), target.c_str()) != 0) {
    return trel::Fail(fmt::format("rename {}: {}", target, ErrnoText(errno)));
  }
  moved_ = true;
  return Ok();
}

// Expects a fresh `out`: text is appended to its fields, and a File already set would make the
// file part be ignored.
Status BindUploadRequest(const httplib::Request& req, const httplib::ContentReader& reader,
                         const std::string& spool_dir, const UploadLimits& limits, UploadRequest& out,
                         bool& body_refused) {
  body_refused = false;
  const std::string too_large = fmt::format("request body is larger than {} bytes", limits.max_body_bytes);
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    // A number too big for 64 bits counts as over the limit. A length that does not parse passes
    // here and is left to the byte count during reading.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > limits.max_body_bytes)) {
      body_refused = true;
      return Fail(too_large);
    }
  }
  if (!req.is_multipart_form_data()) {
    // Read the body anyway so the connection stays usable.
    reader([](const char*, size_t) { return true; });
    return Fail(std::string("request Content-Type isn't multipart/form-data"));
  }

  // Where the bytes of the current part go.
  enum class Sink { kDiscard, kField, kFile };
  Sink sink = Sink::kDiscard;
  std::string* field = nullptr;
  bool seen_type = false, seen_koji_url = false, seen_tag = false;
  std::string oversized;
  uint64_t received = 0;

  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        // A new part header is the end of the previous part, so an open file is completed before
        // the sink changes.
        if (sink == Sink::kFile) out.File->Finish();
        sink = Sink::kDiscard;
        field = nullptr;
        if (!part.filename.empty()) {
          if (part.name == "file" && !out.File) {
            out.File = std::make_unique<SpooledFile>(part.filename, spool_dir);
            sink = Sink::kFile;
          }
          return true;
        }
        auto take = [&](bool& seen, std::string& value) {
          // A repeated name leaves the sink at kDiscard, so the first value stands even when it
          // was empty.
          if (seen) return;
          seen = true;
          field = &value;
          sink = Sink::kField;
        };
        if (part.name == "type") take(seen_type, out.Type);
        if (part.name == "koji_url") take(seen_koji_url, out.KojiURL);
        if (part.name == "tag") take(seen_tag, out.Tag);
        return true;
      },
      [&](const char* data, size_t size) {
        // Counts the contents of discarded parts too, so unknown fields cannot get around the
        // limit.
        received += size;
        if (received > limits.max_body_bytes) {
          body_refused = true;
          return false;
        }
        if (sink == Sink::kFile) {
          out.File->Append(data, size);
        } else if (sink == Sink::kField) {
          if (field->size() + size > kMaxFormFieldBytes) {
            if (oversized.empty()) oversized = field == &out.Type ? "type" : field == &out.Tag ? "tag" : "koji_url";
            // Drops the rest of this value but keeps reading, so the body is consumed and the
            // error can be answered afterwards.
            sink = Sink::kDiscard;
            return true;
          }
          field->append(data, size);
        }
        return true;
      });
  // No header follows the last part, so a file in that position is closed here.
  if (out.File) out.File->Finish();
  // Tested before `read`, because a refusal also makes the reader return false and would otherwise
  // be reported as a malformed body.
  if (body_refused) {
    out.File.reset();  // the partial spool file goes now
    return Fail(too_large);
  }
  if (!read) return Fail(std::string("multipart: malformed form body"));
  if (!oversized.empty()) {
    return Fail(fmt::format("multipart: value of form field {:?} is larger than {} bytes", oversized,
                            kMaxFormFieldBytes));
  }

  // Gathers all missing fields, one per line, instead of stopping at the first.
  std::string missing;
  auto require = [&](bool present, const char* name) {
    if (present) return;
    if (!missing.empty()) missing += "\n";
    missing += RequiredError(name);
  };
  require(!out.Type.empty(), "Type");
  require(!out.KojiURL.empty(), "KojiURL");
  require(!out.Tag.empty(), "Tag");
  require(out.File != nullptr, "File");
  if (!missing.empty()) return Fail(missing);

  // Counts empty pieces as well: "a,,b" is 3, the same number of rows the upload handler will try
  // to insert.
  const size_t pieces = static_cast<size_t>(std::count(out.Type.begin(), out.Type.end(), ',')) + 1;
  if (pieces > limits.max_type_pieces) {
    return Fail(fmt::format("form field \"type\" holds {} hook ids, more than {}", pieces, limits.max_type_pieces));
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"type", &out.Type}, {"koji_url", &out.KojiURL}, {"tag", &out.Tag}, {"file name", &out.File->ClientName()}};
  for (const auto& [name, text] : texts) {
    if (!IsStorableUtf8(*text)) return Fail(fmt::format("form field {:?} is not valid UTF-8 text", name));
  }
  return Ok();
}

}  // namespace trel
