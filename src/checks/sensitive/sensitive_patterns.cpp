#include "checks/sensitive/sensitive_patterns.h"

#include <algorithm>
#include <string>

namespace trel {
namespace {

// True when the pattern means the same on a line and, in multi-line mode,
// inside a block of lines. Conservative: anything that might tie a match to
// the edges of the whole text (\A, \z) or switch multi-line mode off again
// ("(?-m)", "(?i-m:") keeps the pattern out of the prefilter.
bool BlockSafe(std::string_view source) {
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\') {
      if (i + 1 < source.size() && (source[i + 1] == 'A' || source[i + 1] == 'z')) return false;
      ++i;
      continue;
    }
    if (c == '(' && i + 1 < source.size() && source[i + 1] == '?') {
      bool negated = false;
      for (size_t j = i + 2; j < source.size(); ++j) {
        const char f = source[j];
        if (f == '-') {
          negated = true;
        } else if (f == 'm') {
          if (negated) return false;
        } else if (f != 'i' && f != 's' && f != 'U') {
          break;
        }
      }
    }
  }
  return true;
}

// The prefilter parses like the patterns; a pattern compiled otherwise is
// applied to every line.
bool SameParsing(const RE2::Options& a, const RE2::Options& b) {
  return a.encoding() == b.encoding() && a.posix_syntax() == b.posix_syntax() &&
         a.longest_match() == b.longest_match() && a.literal() == b.literal() && a.never_nl() == b.never_nl() &&
         a.dot_nl() == b.dot_nl() && a.case_sensitive() == b.case_sensitive() &&
         a.perl_classes() == b.perl_classes() && a.word_boundary() == b.word_boundary() &&
         a.one_line() == b.one_line();
}

RE2::Options PrefilterOptions(int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  options.set_max_mem(max_mem);
  return options;
}

// Index of the line that holds byte `pos` of the block (a newline belongs to
// the line it ends); past the last line gives the last line.
uint32_t LineAt(const std::vector<BlockLine>& lines, size_t pos) {
  const auto it =
      std::lower_bound(lines.begin(), lines.end(), pos, [](const BlockLine& l, size_t p) { return l.newline < p; });
  if (it == lines.end()) return static_cast<uint32_t>(lines.size() - 1);
  return static_cast<uint32_t>(it - lines.begin());
}

}  // namespace

SensitivePatterns::SensitivePatterns(std::vector<std::shared_ptr<const RE2>> patterns, SensitiveScanMode mode,
                                     int64_t prefilter_max_mem)
    : patterns_(std::move(patterns)) {
  const RE2::Options options = PrefilterOptions(prefilter_max_mem);
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const RE2& re = *patterns_[i];
    bool filtered = mode == SensitiveScanMode::kPrefiltered && re.ok() && SameParsing(re.options(), options) &&
                    BlockSafe(re.pattern());
    if (filtered) {
      const std::string multi_line = "(?m)" + re.pattern();
      auto located = std::make_unique<RE2>(multi_line, options);
      filtered = located->ok() && set->Add(multi_line, nullptr) >= 0;
      if (filtered) {
        set_patterns_.push_back(i);
        multi_line_.push_back(std::move(located));
      }
    }
    if (!filtered) always_.push_back(i);
  }
  if (!set_patterns_.empty() && set->Compile()) {
    set_ = std::move(set);
  } else {
    // Nothing to prefilter (or the set could not be built): every pattern on
    // every line.
    always_.clear();
    for (uint32_t i = 0; i < patterns_.size(); ++i) always_.push_back(i);
    set_patterns_.clear();
    multi_line_.clear();
  }
}

SensitivePatterns::~SensitivePatterns() = default;

bool SensitivePatterns::Prefilter(std::string_view block, std::vector<int>* hits) const {
  hits->clear();
  if (set_) {
    RE2::Set::ErrorInfo error{};
    const re2::StringPiece text(block.data(), block.size());
    if (!set_->Match(text, hits, &error) && error.kind != RE2::Set::kNoError) {
      // The set's automaton ran out of memory on this block: every pattern of
      // the set looks for its lines itself.
      hits->clear();
      for (size_t s = 0; s < set_patterns_.size(); ++s) hits->push_back(static_cast<int>(s));
    }
  }
  return !hits->empty() || !always_.empty();
}

void SensitivePatterns::Candidates(std::string_view block, const std::vector<BlockLine>& lines,
                                   const std::vector<int>& hits, std::vector<LineCandidate>* out) const {
  if (lines.empty()) return;
  const size_t first = out->size();
  for (const int s : hits) LocateLines(block, lines, *multi_line_[s], set_patterns_[s], out);
  if (!always_.empty()) {
    for (uint32_t l = 0; l < lines.size(); ++l) {
      for (const uint32_t p : always_) out->push_back({l, p});
    }
  }
  if (!hits.empty()) {
    std::sort(out->begin() + first, out->end());
    out->erase(std::unique(out->begin() + first, out->end()), out->end());
  }
}

// Marks every line that a match of the multi-line form touches. Following
// the successive matches through the block cannot step over a line that
// holds a match of its own: the search from any position before that match
// finds a match starting no later than it, which either touches the line or
// ends before it, and the search goes on from there.
void SensitivePatterns::LocateLines(std::string_view block, const std::vector<BlockLine>& lines, const RE2& located,
                                    uint32_t pattern, std::vector<LineCandidate>* out) const {
  const re2::StringPiece text(block.data(), block.size());
  size_t pos = 0;
  int64_t last_marked = -1;
  while (pos <= block.size()) {
    re2::StringPiece m;
    if (!located.Match(text, pos, block.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t begin = static_cast<size_t>(m.data() - block.data());
    const size_t end = begin + m.size();
    const int64_t to = LineAt(lines, end);
    for (int64_t l = std::max<int64_t>(LineAt(lines, begin), last_marked + 1); l <= to; ++l) {
      out->push_back({static_cast<uint32_t>(l), pattern});
    }
    last_marked = std::max(last_marked, to);
    // Nothing more to learn on a line already marked: go on at its end.
    pos = std::max(end > begin ? end : begin + 1, lines[to].newline);
  }
}

}  // namespace trel
