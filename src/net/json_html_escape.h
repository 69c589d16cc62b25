#pragma once
// JSON text as the remote-service checks write it into a row: the characters
// '<', '>' and '&' written as \u003c, \u003e and \u0026, so the text can be
// shown inside an HTML page unchanged. Outside strings JSON has none of them,
// so escaping the whole text is safe.

#include <string>
#include <string_view>

namespace trel {

std::string EscapeJsonHtml(std::string_view json);

}  // namespace trel
