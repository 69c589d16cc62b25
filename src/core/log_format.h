#pragma once
// The line layout: local time with milliseconds, level in capitals, caller
// (last directory/file:line), message, joined by tabs.

#include <memory>

#include <spdlog/formatter.h>

namespace trel {

std::unique_ptr<spdlog::formatter> MakeLineFormatter(bool stack_traces);

}  // namespace trel
