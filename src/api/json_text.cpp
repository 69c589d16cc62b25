/*
 * Builds a JSON string in one pass, copying runs of ordinary bytes whole and breaking them only at
 * bytes that need an escape.
 */
#include "api/json_text.h"

#include <nlohmann/json.hpp>

#include "api/utf8.h"

namespace trel {

void AppendJsonString(std::string& out, std::string_view text) {
  if (!IsStorableUtf8(text)) {
    // Not UTF-8 (or a NUL byte): the library's own replacement rules.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 first copies a, then its escape follows, and plain becomes 2;
    // the append after the loop adds b.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

}  // namespace trel
