/*
 * Builds the service's file locations under an optional root prefix and reduces names from outside
 * to a single path element.
 */
#include "core/paths.h"

#include <cstdlib>

namespace trel {

std::string Paths::Root() {
  const char* root = std::getenv("TREL_HOOK_ROOT");
  // Trailing slashes are dropped because Under appends a path that starts with one.
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string Paths::Under(std::string_view absolute) { return Root() + std::string(absolute); }

std::string Paths::HookDir(long long xflow_id) { return HookRoot() + "/" + std::to_string(xflow_id); }

std::string Paths::UploadSpoolDir(std::string_view instance_id) {
  // Bytes that are not plain become %xx, so a/b gives a%2fb. A '%' is encoded too, which keeps
  // different ids in different directories.
  std::string name;
  for (const char c : instance_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == ':' || (c == '.' && !name.empty());
    if (plain) {
      name.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(c);
      name += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  // No encoded id can equal a lone '%'.
  if (name.empty()) name = "%";
  return HookRoot() + "/.uploads/" + name;
}

std::string LastPathElement(std::string_view name, bool backslash) {
  const size_t cut = backslash ? name.find_last_of("/\\") : name.find_last_of('/');
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return "";
  return std::string(last);
}

}  // namespace trel
