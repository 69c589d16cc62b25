#pragma once
// An answer body written to disk as it arrives (a report download), so that
// its size costs no memory: the client writes into a temporary file beside
// the file's final place, and the caller puts it there once the answer is
// whole.
//
//   Result<AnswerFile> file = AnswerFile::Create(dir);    // dir/.answer-<random>.part
//   HttpRequest request{"GET", url, {}, ""};
//   request.answer_to = &*file;                           // at most Options::max_file_body_bytes
//   if (!client.Do(request)) ...                          // file->write_failed(): the disk, not the peer
//   file->Commit(dir + "/report.html");                   // renamed into place (never through a link)

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

// Where the client puts an answer body that is not kept in memory.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Before each attempt: whatever an earlier attempt wrote is dropped.
  virtual Status Restart() = 0;
  virtual Status Write(std::string_view bytes) = 0;
};

class AnswerFile : public AnswerSink {
 public:
  // A new, empty temporary file in `dir` (which must exist), mode 0644 less
  // the umask.
  static Result<AnswerFile> Create(const std::string& dir);

  AnswerFile(AnswerFile&& other) noexcept;
  AnswerFile& operator=(AnswerFile&&) = delete;
  AnswerFile(const AnswerFile&) = delete;
  ~AnswerFile() override;  // removes the temporary file unless committed

  Status Restart() override;
  Status Write(std::string_view bytes) override;

  // Closes the file and renames it to `path` (in the same directory),
  // replacing a file of that name. Fails when `path` is a symbolic link or a
  // directory, or cannot be written; nothing is ever written through a link.
  Status Commit(const std::string& path);

  // True once a write to the file failed (the answer was not at fault).
  bool write_failed() const { return write_failed_; }
  uint64_t size() const { return size_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  AnswerFile(int fd, std::string temp_path) : fd_(fd), temp_path_(std::move(temp_path)) {}

  int fd_ = -1;
  std::string temp_path_;  // empty once committed or moved from
  uint64_t size_ = 0;
  bool write_failed_ = false;
};

}  // namespace trel
