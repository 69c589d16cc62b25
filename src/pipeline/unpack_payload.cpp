/*
 * Tells whether an extracted payload touches BUILD/ or the build subdirectory record, and gives
 * the first reason it finds. The reserved names are looked up at the top of the directory; then
 * the whole tree is walked and every symbolic link met is resolved by hand, one path element at a
 * time. The answer describes the tree as it stands during the call, so a later write can make it
 * stale.
 */
#include "pipeline/unpack_payload.h"

#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pipeline/unpack_limits.h"
#include "pipeline/unzip_path.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// Empty elements vanish ("a//b/" gives "a", "b"); "." and ".." are kept for FollowLinks to
// interpret.
std::deque<std::string> PathElements(const std::string& path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string JoinBelow(const std::string& root, const std::vector<std::string>& elements) {
  std::string path = root;
  for (const std::string& e : elements) path += "/" + e;
  return path;
}

enum class Leads { kInside, kIntoBuild, kOut };

// Where `relative` (below `root`) leads when every link on its way is
// followed inside `root`: into BUILD/, elsewhere inside, or out (an absolute
// target, a climb above the root, a loop). Parts that do not exist are taken
// as written: nothing but BUILD/ can be made there later.
Leads FollowLinks(const std::string& root, std::deque<std::string> pending) {
  // Holds no link once an element is settled, so popping for ".." gives the real parent directory.
  std::vector<std::string> resolved;
  int hops = 0;
  while (!pending.empty()) {
    const std::string e = std::move(pending.front());
    pending.pop_front();
    if (e == ".") continue;
    if (e == "..") {
      if (resolved.empty()) return Leads::kOut;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(e);
    // Tested before the disk is asked, because BUILD need not exist yet. Only the first element
    // counts: "src/BUILD" stays inside.
    if (resolved.size() == 1 && e == "BUILD") return Leads::kIntoBuild;
    std::error_code ec;
    const fs::path here = JoinBelow(root, resolved);
    if (fs::symlink_status(here, ec).type() != fs::file_type::symlink) continue;
    // Counted over the whole path, so a link to itself ends here at the 41st hop.
    if (++hops > kMaxLinkHops) return Leads::kOut;
    const std::string target = fs::read_symlink(here, ec).string();
    if (ec || target.empty() || target.front() == '/') return Leads::kOut;
    // The link's own name gives way to its target, read from the directory holding the link: for
    // "a/l/x" with l -> "../b", the pending elements become "..", "b", "x" and the result is b/x.
    resolved.pop_back();
    std::deque<std::string> spliced = PathElements(target);
    spliced.insert(spliced.end(), pending.begin(), pending.end());
    pending = std::move(spliced);
  }
  return Leads::kInside;
}

}  // namespace

std::optional<std::string> PayloadReachesBuild(const std::string& unpack_dir) {
  for (const char* reserved : {"BUILD", kBuildSubdirRecord}) {
    std::error_code ec;
    // Asked without following links, so a dangling link of that name is refused too.
    if (fs::symlink_status(fs::path(unpack_dir) / reserved, ec).type() != fs::file_type::not_found) {
      return std::string(reserved) + ": a name the package's payload may not use";
    }
  }
  const int max_depth = static_cast<int>(CurrentUnpackLimits().max_depth);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(unpack_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= max_depth) it.disable_recursion_pending();
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::symlink) continue;
    const std::string relative = it->path().lexically_relative(unpack_dir).string();
    switch (FollowLinks(unpack_dir, PathElements(relative))) {
      case Leads::kInside:
        break;
      case Leads::kIntoBuild:
        return relative + ": symbolic link leads into BUILD";
      case Leads::kOut:
        return relative + ": symbolic link leads out";
    }
  }
  // A walk cut short may have missed a link, so it refuses instead of passing.
  if (ec) return "the unpacked payload cannot be read: " + ec.message();
  return std::nullopt;
}

}  // namespace trel
