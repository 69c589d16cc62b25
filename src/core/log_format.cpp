#include "core/log_format.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <spdlog/pattern_formatter.h>

namespace trel {
namespace {

// Trace shares the name DEBUG, and critical falls to the default and prints FATAL.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "FATAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter when it gives several sinks their own copy, and custom flags must be
  // able to follow.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// last directory/file:line
class CallerFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // The filename is null when a line was logged without a source location; the caller then
    // prints as ":" and the line number alone.
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    size_t last = file.rfind('/');
    // "/a/core/x.cpp" becomes "core/x.cpp". The test for last > 0 keeps last - 1 from wrapping
    // round for a name such as "/x.cpp", which is printed whole.
    if (last != std::string_view::npos && last > 0) {
      size_t prev = file.rfind('/', last - 1);
      file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
    }
    dest.append(file.data(), file.data() + file.size());
    const std::string line = ":" + std::to_string(msg.source.line);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CallerFlag>(); }
};

// The message, kept to its own record: every line after the first starts
// with kContinuationIndent, so no text a message carries (a program's output,
// a name from outside) can begin a line that reads as a record of its own; a
// carriage return and every other control character but line feed and tab
// (C0, DEL, and C1 in its UTF-8 form) is written as \r or \xNN, so none can
// move the cursor or clear a terminal line. A line feed that ends the message
// is kept as it is: an empty line reads as no record.
class ContainedMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    AppendContainedMessage(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ContainedMessageFlag>(); }
};

std::string Demangle(const char* frame) {
  // frame looks like "binary(_ZN4trel3FooEv+0x12) [0x...]"
  std::string s(frame);
  const size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "binary(+0x12)", has nothing to demangle and is
  // returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  // The result is allocated with malloc and must be freed here. A name that is not a mangled C++
  // one gives a nonzero status, and the frame stays unchanged.
  char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return s;
  std::string result = s.substr(0, open + 1) + out + s.substr(plus);
  std::free(out);
  return result;
}

// Appends the calling thread's stack to error-level lines and above.
class StackFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (msg.level < spdlog::level::err) return;
    void* frames[64];
    const int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    if (!symbols) return;
    // Start below the logger's own frames.
    int first = 0;
    // Ends just past the last frame that mentions spdlog. If none does, the trace starts at frame
    // 0.
    for (int i = 0; i < n; ++i) {
      if (std::string_view(symbols[i]).find("spdlog") != std::string_view::npos) first = i + 1;
    }
    for (int i = first; i < n; ++i) {
      const std::string line = "\n\t" + Demangle(symbols[i]);
      dest.append(line.data(), line.data() + line.size());
    }
    // backtrace_symbols returns one block for the array and its strings, so a single free releases
    // it all.
    std::free(symbols);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<StackFlag>(); }
};

}  // namespace

void AppendContainedMessage(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto put = [&dest](std::string_view piece) { dest.append(piece.data(), piece.data() + piece.size()); };
  size_t plain = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
    if ((c >= 0x20 && c != 0x7f && !c1) || c == '\t') continue;
    put(text.substr(plain, i - plain));
    if (c == '\n') {
      put("\n");
      if (i + 1 < text.size()) put(kContinuationIndent);
    } else if (c == '\r') {
      put("\\r");
    } else {
      const auto escape = [&](unsigned char b) {
        const char hex[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
        put(std::string_view(hex, 4));
      };
      escape(c);
      if (c1) escape(static_cast<unsigned char>(text[++i]));
    }
    plain = i + 1;
  }
  put(text.substr(plain));
}

std::unique_ptr<spdlog::formatter> MakeLineFormatter(bool stack_traces) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<UpperLevelFlag>('U').add_flag<CallerFlag>('C').add_flag<StackFlag>('K').add_flag<ContainedMessageFlag>('V');
  f->set_pattern(stack_traces ? "%Y-%m-%d %H:%M:%S.%e\t%U\t%C\t%V%K" : "%Y-%m-%d %H:%M:%S.%e\t%U\t%C\t%V");
  return f;
}

}  // namespace trel
