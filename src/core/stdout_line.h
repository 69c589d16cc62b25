#pragma once
// Diagnostics the service prints on its standard output (not
// the log), each as one write so lines of concurrent workers do not mix.

#include <string_view>

namespace trel {

// Writes `text` and a line feed to standard output in one write.
void PrintStdoutLine(std::string_view text);

}  // namespace trel
