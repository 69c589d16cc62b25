#pragma once
// JSON text written straight into a string, for answers built on every
// request (the query route's), byte for byte what the JSON library's dump
// gives (compact, UTF-8 kept, bytes that are not UTF-8 replaced by U+FFFD).

#include <string>
#include <string_view>

namespace trel {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace trel
