#pragma once
// The sensitive-word patterns of one run, compiled once: the patterns
// themselves (applied exactly, leftmost-first, successive non-overlapping
// matches) and a multi-pattern prefilter that finds, for a block of whole
// lines, which lines each pattern can match at all.
//
// The prefilter is an RE2::Set of every pattern in multi-line mode, run once
// over a block of lines; for each pattern the set reports, the pattern's own
// multi-line form then locates the lines it touches. A match of a pattern
// inside one line is also a match of its multi-line form inside the block
// (the line is bordered by newlines there, and ^, $, \b and \B see a newline
// exactly as they see the edge of the line), so no line that can match is
// ever missed; extra candidates only cost an exact look. Patterns whose
// meaning would change in the block (\A, \z, a flag group that turns
// multi-line mode off) are applied to every line instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "report/utf8.h"

namespace trel {

enum class SensitiveScanMode {
  kPrefiltered,   // the multi-pattern prefilter picks the (line, pattern) pairs to test
  kEveryPattern,  // every pattern on every line: the plain loop
};

// One line of a block: its text without the end-of-line characters.
struct BlockLine {
  size_t begin = 0;
  size_t end = 0;      // end of the text (a dropped carriage return lies here)
  size_t newline = 0;  // position of the line's newline, or the block size
};

// A line (its index in the block) and a pattern (its index in the list) whose
// exact matches must be looked for.
struct LineCandidate {
  uint32_t line = 0;
  uint32_t pattern = 0;
  bool operator<(const LineCandidate& o) const { return line != o.line ? line < o.line : pattern < o.pattern; }
  bool operator==(const LineCandidate&) const = default;
};

class SensitivePatterns {
 public:
  explicit SensitivePatterns(std::vector<std::shared_ptr<const RE2>> patterns,
                             SensitiveScanMode mode = SensitiveScanMode::kPrefiltered,
                             int64_t prefilter_max_mem = int64_t{64} << 20);
  SensitivePatterns(const SensitivePatterns&) = delete;
  SensitivePatterns& operator=(const SensitivePatterns&) = delete;
  ~SensitivePatterns();

  size_t size() const { return patterns_.size(); }
  const RE2& pattern(size_t i) const { return *patterns_[i]; }
  // Patterns applied to every line because the prefilter cannot stand in for them.
  size_t unfiltered() const { return always_.size(); }

  // First look at a block of whole lines: false when no line of it can
  // match any pattern. Otherwise `hits` holds what Candidates needs.
  bool Prefilter(std::string_view block, std::vector<int>* hits) const;

  // Appends to `out` the (line, pattern) pairs of the block that may hold a
  // match, sorted by line and then pattern, without repeats. `block` holds
  // the lines in `lines` back to back; each line's newline (or a carriage
  // return dropped before it) must read '\n' in the block.
  void Candidates(std::string_view block, const std::vector<BlockLine>& lines, const std::vector<int>& hits,
                  std::vector<LineCandidate>* out) const;

 private:
  void LocateLines(std::string_view block, const std::vector<BlockLine>& lines, const RE2& located, uint32_t pattern,
                   std::vector<LineCandidate>* out) const;

  std::vector<std::shared_ptr<const RE2>> patterns_;
  std::unique_ptr<RE2::Set> set_;                  // null when no pattern goes through the prefilter
  std::vector<uint32_t> set_patterns_;             // set index -> pattern index
  std::vector<std::unique_ptr<RE2>> multi_line_;   // by set index: "(?m)" + the pattern
  std::vector<uint32_t> always_;                   // pattern indexes tested on every line
};

// Calls emit(begin, end) for each match of `re` in `line`, left to right:
// successive non-overlapping leftmost-first matches; an empty match right
// after the previous match is skipped, and after an empty match the search
// goes on one UTF-8 character further.
template <typename Emit>
void ForEachMatch(const RE2& re, std::string_view line, Emit&& emit);

template <typename Emit>
void ForEachMatch(const RE2& re, std::string_view line, Emit&& emit) {
  const re2::StringPiece text(line.data(), line.size());
  size_t pos = 0;
  size_t previous_end = std::string_view::npos;
  while (pos <= line.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t begin = static_cast<size_t>(m.data() - line.data());
    const size_t end = begin + m.size();
    bool accept = true;
    if (end == pos) {  // an empty match where the search started
      if (begin == previous_end) accept = false;
      pos += pos < line.size() ? Utf8CharWidth(line.substr(pos)) : 1;
    } else {
      pos = end;
    }
    previous_end = end;
    if (accept) emit(begin, end);
  }
}

}  // namespace trel
