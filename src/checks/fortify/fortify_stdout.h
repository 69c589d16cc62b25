#pragma once
// The analysis prints its progress (counts, language, tool output) on
// standard output for an operator tailing the service: one write per line,
// so lines of concurrent workers do not interleave.

#include <cstdio>
#include <string>
#include <string_view>

namespace trel {

inline void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace trel
