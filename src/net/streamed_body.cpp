/*
 * Streams a request body out of text and file pieces as if it were one run of bytes. Open fills
 * pieces_ and adds up size_; Read then advances index_ and offset_ through them, and Rewind zeroes
 * both. Descriptors stay open until the reader is destroyed, so a second pass reopens nothing.
 */
#include "net/streamed_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace trel {

Result<BodyReader> BodyReader::Open(const StreamedBody& body) {
  BodyReader reader;
  for (const BodyPiece& piece : body) {
    Piece p;
    if (piece.kind == BodyPiece::Kind::kText) {
      p.text = piece.value;
      p.size = piece.value.size();
    } else {
      p.path = piece.value;
      p.fd = ::open(piece.value.c_str(), O_RDONLY | O_CLOEXEC);
      if (p.fd < 0) return Fail(fmt::format("open {}: {}", piece.value, std::strerror(errno)));
      struct stat st {};
      // The total needs a length known up front, which only a regular file gives. Piece closes
      // nothing itself and p is not in pieces_ yet, so the descriptor is closed by hand here.
      if (::fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(p.fd);
        return Fail(fmt::format("open {}: not a regular file", piece.value));
      }
      p.size = static_cast<uint64_t>(st.st_size);
    }
    reader.size_ += p.size;
    reader.pieces_.push_back(std::move(p));
  }
  return reader;
}

BodyReader::BodyReader(BodyReader&& other) noexcept
    : pieces_(std::move(other.pieces_)), size_(other.size_), index_(other.index_), offset_(other.offset_) {
  other.pieces_.clear();
}

BodyReader::~BodyReader() {
  for (const Piece& p : pieces_) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

Result<size_t> BodyReader::Read(char* out, size_t n) {
  size_t copied = 0;
  // One call may span pieces: with a 4-byte text, a 10-byte file and n = 8 it takes 4 bytes from
  // each and leaves index_ 1, offset_ 4.
  while (copied < n && index_ < pieces_.size()) {
    const Piece& p = pieces_[index_];
    if (offset_ == p.size) {
      ++index_;
      offset_ = 0;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - copied, p.size - offset_));
    if (p.fd < 0) {
      std::memcpy(out + copied, p.text.data() + offset_, want);
      copied += want;
      offset_ += want;
      continue;
    }
    // pread takes its position from offset_, so Rewind needs no seek.
    const ssize_t got = ::pread(p.fd, out + copied, want, static_cast<off_t>(offset_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", p.path, std::strerror(errno)));
    }
    if (got == 0) return Fail(fmt::format("read {}: the file shrank while it was being sent", p.path));
    copied += static_cast<size_t>(got);
    offset_ += static_cast<uint64_t>(got);
  }
  return copied;
}

void BodyReader::Rewind() {
  index_ = 0;
  offset_ = 0;
}

}  // namespace trel
