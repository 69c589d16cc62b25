/*
 * Turns database failures into short texts and writes statement reports to standard output.
 * DbError keeps the first line of the exception text and adds the SQLSTATE when there is one. Sql
 * in the header hands that text to PrintStatement and rethrows, and WithConnection builds its
 * error from the same exception, so the report and the returned Result use the same wording.
 */
#include "store/sql.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace trel {
namespace {

std::string FirstLine(std::string_view text) {
  const size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  // libpq writes "SEVERITY:  message" with two blanks.
  const size_t colon = line.find(":  ");
  // In "ERROR:  no such table" the colon is at 5, so the blank at index 6 goes. The limit of 16
  // keeps a similar gap later in the message untouched.
  if (colon != std::string::npos && colon < 16) line.erase(colon + 1, 1);
  return line;
}

}  // namespace

Error DbError(const std::exception& e) {
  std::string text = FirstLine(e.what());
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    if (!sql->sqlstate().empty()) text += fmt::format(" (SQLSTATE {})", sql->sqlstate());
  }
  if (text.empty()) text = "database error";
  return Error(std::move(text));
}

void PrintStatement(const std::source_location& where, std::string_view error, std::chrono::nanoseconds took,
                    int64_t rows, std::string_view statement) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string_view file = where.file_name();
  // The last directory and the file name, as the service's log lines show them.
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos && slash > 0) {
    // "/a/src/store/sql.cpp" becomes "store/sql.cpp"; a path with a single slash stays whole.
    if (size_t prev = file.rfind('/', slash - 1); prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string out = fmt::format("\n{} {}:{}", stamp, file, where.line());
  if (!error.empty()) fmt::format_to(std::back_inserter(out), " {}", error);
  fmt::format_to(std::back_inserter(out), "\n[{:.3f}ms] [rows:{}] {}\n", ms, rows, statement);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string IntArrayLiteral(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(values[i]);
  }
  out.push_back('}');
  return out;
}

}  // namespace trel
