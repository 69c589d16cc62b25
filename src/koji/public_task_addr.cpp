#include "koji/public_task_addr.h"

namespace trel {
namespace {

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = text.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(text, start, pos - start);
    out.append(to);
  }
  out.append(text, start);
  return out;
}

// True when `inner` is followed by the path segment "koji" itself (the web
// pages: /koji, /koji/..., /koji?...), not by a longer name such as /kojihub.
bool LinksToWebPages(const std::string& text, const std::string& inner) {
  const std::string pages = inner + "/koji";
  for (size_t pos = text.find(pages); pos != std::string::npos; pos = text.find(pages, pos + 1)) {
    const size_t after = pos + pages.size();
    if (after == text.size() || text[after] == '/' || text[after] == '?' || text[after] == '#') return true;
  }
  return false;
}

}  // namespace

std::string replaceKojiAddr(const KojiSettings& koji, const std::string& text) {
  const std::string& inner = koji.KOJI_INNER_ADDR;
  // An unset inner address would "occur" everywhere.
  if (inner.empty()) return text;
  return ReplaceAll(text, inner, LinksToWebPages(text, inner) ? koji.KOJI_OUTER_PORT_ADDR : koji.KOJI_OUTER_ADDR);
}

}  // namespace trel
