/*
 * Carries a run's log lines and its answer through a pipe as length-prefixed frames. The writers
 * build each frame in memory and push it out whole; the reader collects chunks in a buffer, cuts
 * out the complete frames and decodes them by type byte. A log frame nests the same idea, five
 * length-prefixed texts whose order WriteLogFrame and DecodeLog must share. Numbers are in the
 * machine's own byte order, so both ends must agree on it.
 */
#include "app/check_channel.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel {
namespace {

constexpr char kLogFrame = 'L';
constexpr char kResultFrame = 'R';
constexpr char kPayloadFrame = 'P';
// Five bytes without padding; the length sits at an unaligned offset, hence memcpy on both ends.
constexpr size_t kHeader = 1 + sizeof(uint32_t);

// A write may take only part of the bytes, so the loop carries on with the rest; an interrupted
// call is simply repeated.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteFrame(int fd, char type, std::string_view payload) {
  std::string frame(kHeader, '\0');
  frame[0] = type;
  const auto size = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data() + 1, &size, sizeof size);
  frame.append(payload);
  return WriteAll(fd, frame);
}

void PutText(std::string& out, std::string_view text) {
  const auto size = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

// Reads the texts PutText wrote, in order; false when the payload is short.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : rest_(payload) {}
  bool Text(std::string& out) {
    uint32_t size = 0;
    if (rest_.size() < sizeof size) return false;
    std::memcpy(&size, rest_.data(), sizeof size);
    rest_.remove_prefix(sizeof size);
    // Checked before the copy, so a length larger than what is left fails instead of yielding a
    // shortened text.
    if (rest_.size() < size) return false;
    out.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view rest_;
};

bool DecodeLog(std::string_view payload, RunLogLine& line) {
  PayloadReader r(payload);
  std::string level, number;
  if (!r.Text(level) || !r.Text(line.file) || !r.Text(number) || !r.Text(line.function) || !r.Text(line.text)) {
    return false;
  }
  // Level and line number travel as raw bytes, so their sizes must be exact before they are read
  // below.
  if (level.size() != 1 || number.size() != sizeof(int32_t)) return false;
  const int l = level[0];
  if (l < spdlog::level::trace || l > spdlog::level::critical) return false;
  line.level = static_cast<spdlog::level::level_enum>(l);
  int32_t n = 0;
  std::memcpy(&n, number.data(), sizeof n);
  line.line = n;
  return true;
}

// Null means no result and an empty array means a result without pairs; both decode successfully.
// A pair that is too short or not text throws, and the map built aside leaves the caller's result
// untouched.
bool DecodeResult(std::string_view payload, CheckResult& result) {
  try {
    const nlohmann::json j = nlohmann::json::from_cbor(payload.begin(), payload.end());
    if (j.is_null()) {
      result.reset();
      return true;
    }
    HookResultMap map;
    for (const auto& pair : j) map.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    result = std::move(map);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool WriteLogFrame(int fd, spdlog::level::level_enum level, const spdlog::source_loc& where, std::string_view text) {
  std::string payload;
  const char level_byte = static_cast<char>(level);
  PutText(payload, std::string_view(&level_byte, 1));
  // A log call without a source location has null names; empty texts keep the count at five for
  // DecodeLog.
  PutText(payload, where.filename ? where.filename : "");
  const int32_t line = where.line;
  PutText(payload, std::string_view(reinterpret_cast<const char*>(&line), sizeof line));
  PutText(payload, where.funcname ? where.funcname : "");
  PutText(payload, text);
  return WriteFrame(fd, kLogFrame, payload);
}

bool WriteResultFrame(int fd, const CheckResult& result) {
  nlohmann::json j;  // null: the run ended with no result
  if (result) {
    // Set even when there are no pairs: left null, an empty result would arrive as no result.
    j = nlohmann::json::array();
    for (const auto& [key, value] : *result) j.push_back({key, value});
  }
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(j);
  return WriteFrame(fd, kResultFrame, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool WritePayloadFrame(int fd, std::string_view payload) { return WriteFrame(fd, kPayloadFrame, payload); }

RunAnswer ReadRunAnswer(int fd, const std::function<void(const RunLogLine&)>& on_log, size_t max_frame) {
  RunAnswer answer;
  std::string buffer;
  bool reading_frames = true;
  char chunk[16384];  // a worker's stack is small
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keeps draining after a broken frame, so that the writer does not block on a full pipe.
    if (!reading_frames) continue;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (buffer.size() - at >= kHeader) {
      uint32_t size = 0;
      std::memcpy(&size, buffer.data() + at + 1, sizeof size);
      const char type = buffer[at];
      // Nothing marks where a frame starts, so after a bad header the next one cannot be found.
      // Testing before the payload has arrived also keeps the buffer from growing towards an
      // oversized length.
      if (size > max_frame || (type != kLogFrame && type != kResultFrame && type != kPayloadFrame)) {
        answer.malformed = true;
        reading_frames = false;
        break;
      }
      // The frame stays in the buffer until the next read: with a length of 100 and 60 bytes
      // present, only 55 of the payload are there.
      if (buffer.size() - at - kHeader < size) break;
      // Points into the buffer, which must stay unchanged until the frames are handled.
      const std::string_view payload(buffer.data() + at + kHeader, size);
      at += kHeader + size;
      if (type == kLogFrame) {
        RunLogLine line;
        if (!DecodeLog(payload, line)) {
          // The frame's bounds still hold, so later frames are read, but complete() now stays
          // false and reading goes on to the pipe's end.
          answer.malformed = true;
          continue;
        }
        if (on_log) on_log(line);
      } else if (type == kPayloadFrame) {
        answer.payload = std::string(payload);
      } else if (DecodeResult(payload, answer.result)) {
        answer.answered = true;
      } else {
        answer.malformed = true;
      }
      if (answer.complete()) return answer;
    }
    buffer.erase(0, at);
    if (!reading_frames) buffer.clear();
  }
  // A frame cut off by the end of the process.
  if (reading_frames && !buffer.empty()) answer.malformed = true;
  return answer;
}

}  // namespace trel
