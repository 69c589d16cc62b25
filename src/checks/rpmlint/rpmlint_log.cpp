/*
 * Reads a saved rpmlint report, echoes it to standard output and splits it into detail text and
 * summary counts. ReadLines pushes the file in chunks through a LineSplitter, whose callback in
 * ParseRpmlintLog first waits for the header and then collects lines. The last collected line is
 * taken as the summary only after the whole file was read without a failure.
 */
#include "checks/rpmlint/rpmlint_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/stdout_line.h"
#include "core/logger.h"
#include "exec/command_text.h"
#include "exec/line_splitter.h"

namespace trel {
namespace {

RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled once, on the first call, and shared by later calls; initialising a local static is
// thread-safe.
const RE2& HeaderPattern() {
  static const RE2 pattern(R"(^checks: \d+, packages: \d+$)", QuietOptions());
  return pattern;
}

// Not anchored, so it can find several counts in one text; the two groups give the number and its
// word.
const RE2& CountPattern() {
  static const RE2 pattern(R"((\d+)\s+(errors|warnings|filtered|badness))", QuietOptions());
  return pattern;
}

std::string Join(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out.push_back('\n');
    out += *it;
  }
  return out;
}

// Hands every line of the file to `on_line`; the error that stopped the
// reading early, if any.
std::optional<Error> ReadLines(const std::string& path, const LineSplitter::Sink& on_line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(KindOfErrno(errno), fmt::format("open {}: {}", path, ErrnoText(errno)));
  LineSplitter splitter(on_line);
  std::optional<Error> failure;
  std::array<char, 64 * 1024> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Failures leave the loop instead of returning, so that the one close below it is reached.
    if (n < 0) {
      failure = Error(ErrorKind::kIo, fmt::format("read {}: {}", path, ErrnoText(errno)));
      break;
    }
    if (n == 0) {
      if (!splitter.Finish()) failure = Error(ErrorKind::kTooLarge, std::string(LineSplitter::kTooLong));
      break;
    }
    if (!splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      failure = Error(ErrorKind::kTooLarge, std::string(LineSplitter::kTooLong));
      break;
    }
  }
  ::close(fd);
  return failure;
}

}  // namespace

Result<RpmlintLog> ParseRpmlintLog(const std::string& path) {
  bool header_seen = false;
  std::vector<std::string> lines;
  const std::optional<Error> failure = ReadLines(path, [&](std::string_view line) {
    PrintStdoutLine(line);
    // Tested before the pattern, so a later line that looks like the header is collected like the
    // others. The header itself is not collected.
    if (header_seen) {
      lines.emplace_back(line);
    } else if (RE2::FullMatch(line, HeaderPattern())) {
      header_seen = true;
    }
  });
  if (failure) {
    // Lines past the failure are unknown: the last line collected need not be
    // rpmlint's summary (a package's own text can look like one).
    // A report that could not be opened is named as it is; one that broke
    // off while it was read is a read error.
    const bool read_failed = failure->Is(ErrorKind::kIo) || failure->Is(ErrorKind::kTooLarge);
    if (!read_failed) {
      TLOG_ERROR("{}", failure->what());
    } else {
      TLOG_ERROR("读取错误:{}", failure->what());
    }
    return Fail(fmt::format("rpmlint report {} cannot be read whole: {}", path, failure->what()));
  }

  if (!header_seen) return Fail(fmt::format("rpmlint report {} has no header line", path));
  if (lines.empty()) return Fail(fmt::format("rpmlint report {} has no line after its header", path));
  const std::string& summary = lines.back();
  const size_t first = summary.find(';');
  if (first == std::string::npos) return Fail(fmt::format("rpmlint report {} has no summary line", path));
  const size_t second = summary.find(';', first + 1);
  // The text between the first two semicolons, or up to the end when there is only one. For "a; 2
  // errors; b" first is 1 and second is 11, which gives the 9 characters " 2 errors". The piece
  // points into `lines`, which must stay unchanged while it is in use.
  re2::StringPiece piece(summary.data() + first + 1,
                         (second == std::string::npos ? summary.size() : second) - first - 1);

  RpmlintLog log;
  std::string number, word;
  // Each match moves `piece` past itself, which ends the loop. If a word occurs twice the later
  // number wins, and if nothing matches `counts` stays empty without an error.
  while (RE2::FindAndConsume(&piece, CountPattern(), &number, &word)) {
    PrintStdoutLine(fmt::format("{}: {}", word, number));
    log.counts[word] = number;
  }
  // Four lines give the second and third; three lines are all kept, the summary included.
  log.detail = lines.size() >= 4 ? Join(lines.begin() + 1, lines.end() - 1) : Join(lines.begin(), lines.end());
  return log;
}

}  // namespace trel
