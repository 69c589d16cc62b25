#pragma once
// A small INI reader: [section] headers, key = value (or key: value) lines,
// full-line comments with ';' or '#', inline comments after an unquoted value,
// values quoted with " or ` kept verbatim. No line-length limit.

#include <map>
#include <optional>
#include <string>

#include "core/error.h"

namespace trel {

class IniFile {
 public:
  static Result<IniFile> Parse(const std::string& text);
  static Result<IniFile> Load(const std::string& path);

  // The value of section.key, or nullopt when the key is missing.
  std::optional<std::string> Get(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace trel
