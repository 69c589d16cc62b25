/*
 * Reads INI text line by line into a map of sections, each a map of keys to string values. Load
 * reads the whole file and passes it to Parse, which cleans lines with Trim and values with
 * ReadValue. The first malformed line ends parsing with an error, so a caller gets a complete
 * IniFile or none.
 */
#include "core/ini_file.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace trel {
namespace {

std::string Trim(std::string_view s) {
  // "\r" is in the set because getline leaves it at the end of lines in files with CRLF endings.
  const size_t b = s.find_first_not_of(" \t\r\f\v");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string ReadValue(std::string_view raw) {
  std::string v = Trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '`')) {
    // Text after the closing quote is dropped: "a;b" # note, with its quotes, gives a;b. With no
    // closing quote the value is handled as unquoted, quote included.
    const size_t close = v.find(v.front(), 1);
    if (close != std::string::npos) return v.substr(1, close - 1);
  }
  const size_t comment = v.find_first_of("#;");
  if (comment != std::string::npos) v = Trim(std::string_view(v).substr(0, comment));
  return v;
}

}  // namespace

Result<IniFile> IniFile::Parse(const std::string& text) {
  IniFile ini;
  // Keys that stand before the first header are filed under this name.
  std::string section = "DEFAULT";
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 byte order mark
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      if (close == std::string::npos) return Fail(fmt::format("unclosed section: {}", t));
      section = Trim(std::string_view(t).substr(1, close - 1));
      ini.sections_[section];
      continue;
    }
    // The earliest of the two delimiters splits the line, so "a=b:c" has the key "a" and the value
    // "b:c".
    const size_t delim = t.find_first_of("=:");
    if (delim == std::string::npos) return Fail(fmt::format("key-value delimiter not found: {}", t));
    const std::string key = Trim(std::string_view(t).substr(0, delim));
    if (key.empty()) return Fail(fmt::format("empty key on line {}", number));
    // A repeated key keeps its last value, and a repeated section header adds to the same section.
    ini.sections_[section][key] = ReadValue(std::string_view(t).substr(delim + 1));
  }
  return ini;
}

Result<IniFile> IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read file", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: I/O error", path));
  return Parse(buf.str());
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

}  // namespace trel
