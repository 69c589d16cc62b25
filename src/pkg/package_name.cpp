/*
 * Takes package file names apart by position, counting dashes from the right because a package
 * name may contain dashes itself. Both parsers reduce a path to its base name, drop the suffix if
 * present, split at each dash and treat the last two pieces as version and release. RemoveEpoch
 * works separately on the raw text and has to run before DebNameParse if the label holds an epoch.
 */
#include "pkg/package_name.h"

#include <vector>

namespace trel {
namespace {

constexpr const char* kBadName = "源码包名称存在问题，解析失败";

// The base name the way file paths are read: trailing slashes ignored, the
// text after the last '/' ("." for an empty path).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  // The size check keeps a lone "/" as it is; cutting after its slash would leave nothing.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

// Empty pieces are kept, so "a--b" gives "a", "" and "b", and joining them restores the same
// dashes. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> SplitDash(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return pieces;
    start = dash + 1;
  }
}

std::string JoinAllButLastTwo(const std::vector<std::string_view>& pieces) {
  std::string name;
  // Written as i + 2 because size() - 2 would wrap around for fewer than two pieces.
  for (size_t i = 0; i + 2 < pieces.size(); ++i) {
    if (i > 0) name.push_back('-');
    name.append(pieces[i]);
  }
  return name;
}

std::string_view WithoutSuffix(std::string_view name, std::string_view suffix) {
  if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  }
  return name;
}

}  // namespace

Result<std::string> RpmNameParse(std::string_view path) {
  // For a source package ".src" stays on the last piece ("1.src"), which is discarded anyway.
  const auto pieces = SplitDash(WithoutSuffix(BaseName(path), ".rpm"));
  if (pieces.size() <= 2) return Fail(kBadName);
  return JoinAllButLastTwo(pieces);
}

Result<DebName> DebNameParse(std::string_view path) {
  const auto pieces = SplitDash(WithoutSuffix(BaseName(path), ".deb"));
  if (pieces.size() <= 2) return Fail(kBadName);
  return DebName{JoinAllButLastTwo(pieces), std::string(pieces[pieces.size() - 2])};
}

std::string RemoveEpoch(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] >= '0' && name[i] <= '9') {
      size_t j = i;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      // Digits count as an epoch only when a colon follows directly: in "foo2-12:3.0" the "2" is
      // copied and "12:" is dropped, giving "foo2-3.0".
      if (j < name.size() && name[j] == ':') {
        i = j + 1;  // digits and their colon go
      } else {
        out.append(name.substr(i, j - i));
        i = j;
      }
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

}  // namespace trel
