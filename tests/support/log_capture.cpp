/*
 * Swaps the service's logger for one that appends formatted text to a shared buffer, and puts the
 * previous logger back on destruction. The query methods work on a copy taken under the buffer's
 * mutex, so other threads may log meanwhile. Nested captures must end in reverse order, since each
 * restores the logger it found.
 */
#include "support/log_capture.h"

#include <mutex>
#include <regex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/log_format.h"
#include "core/logger.h"

namespace trel::testing {

// Owned jointly by the capture and its sink, so the logger can still write after the capture is
// destroyed.
struct LogCapture::Buffer {
  mutable std::mutex mutex;
  std::string text;
};

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Buffer> buffer) : buffer_(std::move(buffer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The base sink's own mutex is already held here, but readers take just this one.
    std::lock_guard lock(buffer_->mutex);
    buffer_->text.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Buffer> buffer_;
};

}  // namespace

LogCapture::LogCapture(Layout layout) : buffer_(std::make_shared<Buffer>()), previous_(Logger()) {
  auto sink = std::make_shared<CaptureSink>(buffer_);
  if (layout == kServiceLayout) {
    sink->set_formatter(MakeLineFormatter(false));
  } else {
    sink->set_pattern("[%l] %v");
  }
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  SetLogger(std::move(logger));
}

LogCapture::~LogCapture() {
  // The previous logger is kept alive by SetLogger's registry, so a
  // non-owning handle is enough to put it back.
  SetLogger(std::shared_ptr<spdlog::logger>(previous_, [](spdlog::logger*) {}));
  // The capturing logger itself stays registered; its text need not.
  std::lock_guard lock(buffer_->mutex);
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(buffer_->text);
}

std::string LogCapture::text() const {
  std::lock_guard lock(buffer_->mutex);
  return buffer_->text;
}

bool LogCapture::Contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

int LogCapture::Count(std::string_view needle) const {
  const std::string all = text();
  int count = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    // A line counts once however often it holds the needle: "a a\nb\n" gives 1 for "a".
    if (std::string_view(all).substr(start, end - start).find(needle) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

std::vector<std::string> LogCapture::Records() const {
  static const std::regex kRecordStart(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t.*)");
  const std::string all = text();
  std::vector<std::string> records;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    end = end == std::string::npos ? all.size() : end + 1;
    const std::string line = all.substr(start, end - start);
    // The line feed is cut off because `.` does not match it. The first line opens a record even
    // without a date, so back() below has one to extend.
    if (records.empty() || std::regex_match(line.substr(0, line.find('\n')), kRecordStart)) {
      records.push_back(line);
    } else {
      records.back() += line;
    }
    start = end;
  }
  return records;
}

void LogCapture::Clear() {
  std::lock_guard lock(buffer_->mutex);
  buffer_->text.clear();
}

}  // namespace trel::testing
