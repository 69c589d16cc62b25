/*
 * Tries an exact lookup, then a linear scan; the pointer returned aims into the caller's object,
 * so it must not outlive it.
 */
#include "net/json_member.h"

#include <algorithm>
#include <cctype>

namespace trel {

const nlohmann::json* JsonMember(const nlohmann::json& object, const std::string& name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // The size check comes first because std::equal reads as many characters of name as key has.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace trel
