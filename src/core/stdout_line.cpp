/*
 * Builds the whole line in memory, then writes and flushes it.
 */
#include "core/stdout_line.h"

#include <cstdio>
#include <string>

namespace trel {

void PrintStdoutLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Without this, piped output would wait in stdio's buffer.
  std::fflush(stdout);
}

}  // namespace trel
