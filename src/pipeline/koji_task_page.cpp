/*
 * Builds the web address of a build-system task: the path is joined on first, then any query or
 * fragment is cut off, and the encoded id goes on last, so an id containing & stays one value.
 */
#include "pipeline/koji_task_page.h"

#include <fmt/format.h>

#include "net/url.h"

namespace trel {

std::string FormEncode(std::string_view value) {
  std::string out;
  // Read as unsigned so that a byte above 0x7F formats as two hex digits.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> KojiTaskPageUrl(std::string_view koji_base, std::string_view task_id) {
  Result<std::string> page = JoinUrlPath(koji_base, {"koji", "taskinfo"});
  if (!page) return Fail(page.error());
  // The page's own query replaces any the base address carried.
  std::string url = page->substr(0, page->find_first_of("?#"));
  return url + "?taskID=" + FormEncode(task_id);
}

}  // namespace trel
