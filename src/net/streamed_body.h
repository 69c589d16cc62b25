#pragma once
// A request body sent piece by piece: texts held in memory and files read
// from disk only as their bytes go out, so a body of any size costs one small
// buffer. Each attempt opens the files afresh and reads them from the start.
//
//   StreamedBody body = {BodyPiece::Text("head"), BodyPiece::File("/big.rpm"), BodyPiece::Text("tail")};
//   Result<BodyReader> reader = BodyReader::Open(body);   // files opened, sizes fixed
//   reader->Read(buffer, n) ... reader->Rewind() ...

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

struct BodyPiece {
  enum class Kind { kText, kFile };
  Kind kind = Kind::kText;
  std::string value;  // the text itself, or the path of the file

  static BodyPiece Text(std::string text) { return {Kind::kText, std::move(text)}; }
  static BodyPiece File(std::string path) { return {Kind::kFile, std::move(path)}; }
};

using StreamedBody = std::vector<BodyPiece>;

// One attempt's reading of a streamed body. The files are opened and their
// sizes fixed by Open; a file that shrinks while it is being sent makes Read
// fail (the request must not go out short), and bytes a file gains after
// Open are not sent.
class BodyReader {
 public:
  static Result<BodyReader> Open(const StreamedBody& body);

  BodyReader(BodyReader&& other) noexcept;
  BodyReader& operator=(BodyReader&&) = delete;
  BodyReader(const BodyReader&) = delete;
  ~BodyReader();

  // Total bytes of the body.
  uint64_t size() const { return size_; }
  // Copies up to n bytes into out; 0 at the end of the body.
  Result<size_t> Read(char* out, size_t n);
  // Back to the first byte (libcurl asks for this when it must resend).
  void Rewind();

 private:
  struct Piece {
    std::string text;  // a text piece (copied: the body may go before the reader)
    int fd = -1;       // set for a file piece
    std::string path;
    uint64_t size = 0;
  };
  BodyReader() = default;

  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
  size_t index_ = 0;    // current piece
  uint64_t offset_ = 0; // within the current piece
};

}  // namespace trel
