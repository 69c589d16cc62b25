/*
 * Reads a file through one reusable buffer and turns its pattern matches and read failures into
 * records. Scan fills the buffer and passes the whole lines to ScanLines, which cuts them at line
 * ends into blocks of roughly 64 KiB; ScanBlock asks the prefilter about a block, and MatchLine
 * runs the exact pattern on each candidate line. Records made on this path go through Keep, whose
 * counts run on from file to file, so once the limits are reached a later Scan on the same scanner
 * returns false at once. lines_before_ carries the line count from block to block and must advance
 * after each one.
 */
#include "checks/sensitive/sensitive_file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "exec/command_text.h"

namespace trel {
namespace {

using sensitive::ErrorInfo;

constexpr size_t kTooLong = kSensitiveMaxLine + 1;  // a line this long has no room for its newline
constexpr size_t kStartBuffer = size_t{128} << 10;
constexpr size_t kMaxBuffer = size_t{2} << 20;     // a longest line plus at least as much again to read into
constexpr size_t kBlock = size_t{64} << 10;        // lines handed to the prefilter at once

// Number of '\n' bytes in [data, data + size), eight bytes at a time.
size_t CountNewlines(const char* data, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    // A newline byte becomes zero here, so the search below is for zero bytes.
    const uint64_t x = word ^ (kOnes * '\n');
    // High bit of each byte set exactly where x has a zero byte; the sum of
    // those bits (at most 8) gathers in the top byte.
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // The shift leaves a 1 in each newline's byte, and the multiplication adds those up in the top
    // byte: for "a\nb\ncdef" the top byte is 2, which the last shift brings down.
    count += static_cast<size_t>(((zero >> 7) * kOnes) >> 56);
  }
  for (; i < size; ++i) count += data[i] == '\n';
  return count;
}

std::string ReadFailureText(const std::string& full_path, const std::string& reason) {
  return fmt::format("读取文件[{}]失败，原因：{}", full_path, reason);
}

}  // namespace

SensitiveFileScanner::SensitiveFileScanner(const SensitivePatterns& patterns, const SensitiveLimits& limits)
    : patterns_(patterns), limits_(limits) {}

// new_bytes is the size of a line text newly copied for this record, or 0 when there is none. The
// test comes before the counts change, so neither passes its limit: with max_records 2, the third
// record is dropped and sets exhausted_, which is not cleared again.
void SensitiveFileScanner::Keep(ErrorInfo record, size_t new_bytes) {
  if (exhausted_) return;
  new_bytes += sizeof(ErrorInfo) + record.Regexp.size() + record.Mask.size() + record.Message.size();
  if (kept_records_ + 1 > limits_.max_records || kept_bytes_ + new_bytes > limits_.max_bytes) {
    exhausted_ = true;
    return;
  }
  ++kept_records_;
  kept_bytes_ += new_bytes;
  records_->push_back(std::move(record));
}

bool SensitiveFileScanner::Scan(int fd, const std::string& full_path, std::vector<ErrorInfo>* records) {
  if (exhausted_) return false;
  records_ = records;
  lines_before_ = 0;
  if (buffer_.size() < kStartBuffer) buffer_.resize(kStartBuffer);
  size_t filled = 0;
  int read_error = 0;
  bool at_end = false;
  while (true) {
    // EINTR matches none of the branches that change state, so the read is simply tried again.
    while (!at_end && filled < buffer_.size()) {
      const ssize_t n = ::read(fd, buffer_.data() + filled, buffer_.size() - filled);
      if (n > 0) {
        filled += static_cast<size_t>(n);
      } else if (n == 0) {
        at_end = true;
      } else if (errno != EINTR) {
        read_error = errno;
        at_end = true;  // what was read still counts, the last piece as a last line
      }
    }
    // Whole lines go now; the piece after the last newline waits for more.
    size_t whole = filled;
    // At the end whole stays equal to filled, which sends an unterminated last line along with the
    // others.
    if (!at_end) {
      const void* last = ::memrchr(buffer_.data(), '\n', filled);
      whole = last != nullptr ? static_cast<size_t>(static_cast<const char*>(last) - buffer_.data()) + 1 : 0;
    }
    // ScanLines also returns false for an overlong line. That ends only this file, so the result
    // still depends on exhausted_ and the caller can go on with the next one.
    if (!ScanLines(whole, full_path)) return !exhausted_;
    if (at_end) break;
    const size_t rest = filled - whole;
    // The rest holds no newline, so at 1,048,576 bytes its line is already over the limit,
    // whatever follows.
    if (rest >= kTooLong) {
      Keep(sensitive::ReadFailure(ReadFailureText(full_path, "单行内容过长")), 0);
      return !exhausted_;
    }
    std::memmove(buffer_.data(), buffer_.data() + whole, rest);
    filled = rest;
    // Growing keeps room for the next read: 131,072 bytes without a newline fill the starting
    // buffer, which then doubles to 262,144. At 2 MiB no growth is needed, as the rest is below 1
    // MiB by now.
    if (rest > buffer_.size() / 2 && buffer_.size() < kMaxBuffer) buffer_.resize(buffer_.size() * 2);
  }
  // Comes last, so the failure record follows the matches found in the bytes read before it.
  if (read_error != 0) {
    Keep(sensitive::ReadFailure(ReadFailureText(full_path, fmt::format("read {}: {}", full_path, ErrnoText(read_error)))),
         0);
  }
  return !exhausted_;
}

bool SensitiveFileScanner::ScanLines(size_t size, const std::string& full_path) {
  char* data = buffer_.data();
  size_t start = 0;
  while (start < size) {
    size_t end = size;
    if (size - start > kBlock) {
      // Starting at the stretch's byte 65,535 gives a block of at least 64 KiB that ends just
      // after a newline, so no line is split between two blocks.
      const void* nl = std::memchr(data + start + kBlock - 1, '\n', size - (start + kBlock - 1));
      if (nl != nullptr) end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
    }
    // A shorter stretch cannot contain an overlong line, which spares ordinary blocks the walk
    // over their lines.
    if (end - start >= kTooLong) {
      // Some line of this stretch may be too long: scan up to the first such
      // line and stop there.
      for (size_t line = start; line < end;) {
        const void* nl = std::memchr(data + line, '\n', end - line);
        const size_t stop = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) : end;
        if (stop - line >= kTooLong) {
          // The lines before the overlong one are scanned first, so their records precede the
          // failure.
          if (line > start) ScanBlock(data + start, line - start);
          Keep(sensitive::ReadFailure(ReadFailureText(full_path, "单行内容过长")), 0);
          return false;
        }
        line = stop + 1;
      }
    }
    ScanBlock(data + start, end - start);
    if (exhausted_) return false;
    start = end;
  }
  return true;
}

// Offsets count from data: "ab\r\nc" gives {0, 2, 3} and {4, 5, 5}. A newline at the very end
// opens no further empty line.
void SensitiveFileScanner::BuildLines(char* data, size_t size) {
  lines_.clear();
  size_t begin = 0;
  while (begin < size) {
    const void* nl = std::memchr(data + begin, '\n', size - begin);
    const size_t newline = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) : size;
    size_t end = newline;
    if (end > begin && data[end - 1] == '\r') --end;
    lines_.push_back({begin, end, newline});
    begin = newline + 1;
  }
}

void SensitiveFileScanner::ScanBlock(char* data, size_t size) {
  const bool has_cr = std::memchr(data, '\r', size) != nullptr;
  bool built = false;
  if (has_cr) {
    // The prefilter must see a dropped carriage return as the end of its
    // line: it reads '\n' there. The lines' texts stop before it.
    BuildLines(data, size);
    built = true;
    for (const BlockLine& line : lines_) {
      if (line.end < line.newline) data[line.end] = '\n';
    }
  }
  const std::string_view block(data, size);
  if (patterns_.Prefilter(block, &hits_)) {
    if (!built) BuildLines(data, size);
    built = true;
    candidates_.clear();
    patterns_.Candidates(block, lines_, hits_, &candidates_);
    shared_text_.reset();
    for (const LineCandidate& c : candidates_) {
      MatchLine(data, c.line, c.pattern);
      if (exhausted_) return;
    }
  }
  // Once carriage returns have been overwritten the block holds extra newline bytes, so the count
  // must come from lines_ there.
  if (built) {
    lines_before_ += static_cast<int64_t>(lines_.size());
  } else {
    lines_before_ += static_cast<int64_t>(CountNewlines(data, size)) + (data[size - 1] != '\n' ? 1 : 0);
  }
}

void SensitiveFileScanner::MatchLine(const char* data, uint32_t line, uint32_t pattern) {
  const BlockLine& l = lines_[line];
  const std::string_view text(data + l.begin, l.end - l.begin);
  const RE2& re = patterns_.pattern(pattern);
  ForEachMatch(re, text, [&](size_t begin, size_t end) {
    size_t new_bytes = 0;
    // Candidates come sorted by line, so one copy serves all patterns on a line, and only the
    // record that made the copy is charged for its bytes.
    if (!shared_text_ || shared_line_ != line) {
      shared_text_ = std::make_shared<const std::string>(text);
      shared_line_ = line;
      new_bytes = text.size();
    }
    ErrorInfo e;
    e.ErrorType = sensitive::kTypeSensitive;
    e.Regexp = re.pattern();
    e.Mask = std::string(text.substr(begin, end - begin));
    e.LineIdx = lines_before_ + line + 1;
    e.Line = shared_text_;
    e.Message = sensitive::kMatchedMessage;
    Keep(std::move(e), new_bytes);
  });
}

SensitiveFileResult CheckSensitiveForFile(const std::string& root, const std::string& path,
                                          const SensitivePatterns& patterns) {
  SensitiveFileResult result;
  std::error_code ec;
  // Works on the text of the paths alone: root "/t/a" and path "/t/a/b/c" give "b/c".
  const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(root);
  result.RelativePath = relative.empty() ? path : relative.string();

  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.Records.push_back(
        sensitive::ReadFailure(fmt::format("read file error: open {}: {}", path, ErrnoText(errno))));
    return result;
  }
  SensitiveFileScanner scanner(patterns);
  scanner.Scan(fd, path, &result.Records);
  ::close(fd);
  return result;
}

}  // namespace trel
