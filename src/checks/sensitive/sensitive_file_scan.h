#pragma once
// Scanning one file for sensitive words, line by line.
//
// A line ends at a newline; a carriage return just before it (or at the very
// end of the file) is dropped; a last line without a newline still counts. A
// line may hold at most 1,048,575 bytes before its newline: a longer one ends
// the file's scan with a read-failure record, as does a read error. The file
// is read in large blocks; the prefilter of SensitivePatterns picks the
// (line, pattern) pairs to test, and each of those is matched exactly, so the
// records are those of testing every pattern on every line, in the same
// order: by line, then pattern, then position.

#include <string>
#include <vector>

#include "checks/sensitive/sensitive_patterns.h"
#include "checks/sensitive/sensitive_records.h"

namespace trel {

// Bytes a line may hold before its newline.
inline constexpr size_t kSensitiveMaxLine = 1048575;

// What one run may keep in memory. A package can hold any number of matches
// (every line of a large file, or matches a mebibyte long each); past either
// limit the scan stops, so a hostile package cannot exhaust the service's
// memory. Far beyond any report a reviewer reads.
struct SensitiveLimits {
  size_t max_records = 1000000;
  size_t max_bytes = size_t{1} << 30;  // matched texts, lines and messages kept
};

// Reads files with one buffer that it keeps between files; one per run.
class SensitiveFileScanner {
 public:
  explicit SensitiveFileScanner(const SensitivePatterns& patterns, const SensitiveLimits& limits = {});

  // Scans the file open on `fd` (read to its end or to the first failure);
  // `full_path` names it in failure texts. Appends the file's records.
  // Returns false when the run's limits were reached in this file: its scan
  // stopped there (the records found so far are kept).
  bool Scan(int fd, const std::string& full_path, std::vector<sensitive::ErrorInfo>* records);

 private:
  // Scans [0, size) of the buffer: whole lines (the last one unterminated at
  // the end of the file). Returns false after recording a line that is too
  // long.
  bool ScanLines(size_t size, const std::string& full_path);
  void ScanBlock(char* data, size_t size);
  void BuildLines(char* data, size_t size);
  void MatchLine(const char* data, uint32_t line, uint32_t pattern);
  void Keep(sensitive::ErrorInfo record, size_t new_bytes);

  const SensitivePatterns& patterns_;
  const SensitiveLimits limits_;
  size_t kept_records_ = 0;
  size_t kept_bytes_ = 0;
  bool exhausted_ = false;
  std::vector<char> buffer_;
  std::vector<BlockLine> lines_;
  std::vector<int> hits_;
  std::vector<LineCandidate> candidates_;
  std::vector<sensitive::ErrorInfo>* records_ = nullptr;
  int64_t lines_before_ = 0;     // lines of the file before the current block
  uint32_t shared_line_ = 0;     // line of the block whose text shared_text_ holds
  std::shared_ptr<const std::string> shared_text_;
};

struct SensitiveFileResult {
  std::string RelativePath;
  std::vector<sensitive::ErrorInfo> Records;
};

// Scans the file at `path`: its path relative to `root` (the full path when
// there is none) and its records. A file that cannot be opened gives one
// record "read file error: ..."; a symbolic link is never followed.
SensitiveFileResult CheckSensitiveForFile(const std::string& root, const std::string& path,
                                          const SensitivePatterns& patterns);

}  // namespace trel
