#pragma once
// Whether a text from a client is well-formed UTF-8 that the database can
// store: no overlong forms, no surrogates, nothing above U+10FFFF, no NUL.

#include <string_view>

namespace trel {

bool IsStorableUtf8(std::string_view text);

}  // namespace trel
