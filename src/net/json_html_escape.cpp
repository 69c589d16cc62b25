/*
 * Copies the text in one pass; UTF-8 multi-byte characters pass through intact, since none of
 * their bytes equals an ASCII character.
 */
#include "net/json_html_escape.h"

namespace trel {

std::string EscapeJsonHtml(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace trel
