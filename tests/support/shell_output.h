#pragma once
// Standard output of a shell command line, for the tests that read what
// poppler's tools (pdftotext, pdfinfo, pdffonts) find in a PDF they made;
// test paths only. And the CJK font those PDFs are made with.

#include <stdio.h>

#include <string>

namespace trel::testing {

inline constexpr const char* kCjkFont = "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf";

inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace trel::testing
