#pragma once
// The line layout: local time with milliseconds, level in capitals, caller
// (last directory/file:line), message, joined by tabs. A record is one line,
// or several when its message has line breaks: every line after the first
// starts with kContinuationIndent (a tab), as the stack trace's lines do.
//
//   2027-01-04 01:02:03.456\tINFO\tpipeline/unpack.cpp:241\trpmbuild bp foo+ umask 022
//   \t+ cd /opt/files/trel/hook/1/foo-1.0-1/BUILD

#include <memory>
#include <string_view>

#include <spdlog/formatter.h>

namespace trel {

inline constexpr std::string_view kContinuationIndent = "\t";

// Appends `text` as a record's message: each line feed followed by more text
// gets kContinuationIndent after it; CR becomes \r, every other control
// character but LF and tab (C0, DEL, C1 in UTF-8) \xNN.
void AppendContainedMessage(std::string_view text, spdlog::memory_buf_t& dest);

std::unique_ptr<spdlog::formatter> MakeLineFormatter(bool stack_traces);

}  // namespace trel
