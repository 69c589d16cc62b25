#pragma once
// What a check run's process sends back to the service over its pipe: the
// log lines it writes as it runs (the service writes them to its own log, so
// the run's process never opens or rotates a log file), then the result the
// run ended with. Each is one frame: a type byte, the payload's length (four
// bytes) and the payload.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "pipeline/hook_result.h"

namespace trel {

// Writing end (the run's process). False when the pipe is gone.
bool WriteLogFrame(int fd, spdlog::level::level_enum level, const spdlog::source_loc& where, std::string_view text);
bool WriteResultFrame(int fd, const CheckResult& result);
// The answer of a run that is not a check (a step of preparation): bytes
// its caller decodes.
bool WritePayloadFrame(int fd, std::string_view payload);

// A log line as it arrived.
struct RunLogLine {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string file, function;
  int line = 0;
  std::string text;
};

// Reading end (the service): reads `fd` until the run's last frame (its
// result or payload) or the end of the pipe, hands each log line to `on_log`
// as it comes, and keeps the result. A frame over `max_frame` bytes or a
// broken one ends the reading of frames (the rest is read to the end and
// dropped).
struct RunAnswer {
  bool answered = false;  // a result frame came
  CheckResult result;
  bool malformed = false;  // a frame that could not be read
  std::optional<std::string> payload;  // a payload frame came
  // The run's last frame came whole: what it answered is known, whatever
  // its process does while it ends.
  bool complete() const { return !malformed && (answered || payload.has_value()); }
};
RunAnswer ReadRunAnswer(int fd, const std::function<void(const RunLogLine&)>& on_log,
                        size_t max_frame = size_t{64} << 20);

}  // namespace trel
