#pragma once
// UTF-8 text as whole characters. An invalid byte counts as one character of
// its own, read as U+FFFD, so any byte string can be measured, cut and drawn.

#include <cstddef>
#include <string>
#include <string_view>

namespace trel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Width in bytes of the character at the start of `s` (1 for an invalid
// byte, 0 for an empty text).
size_t Utf8CharWidth(std::string_view s);

// The characters of `s`.
std::u32string DecodeUtf8(std::string_view s);

// Appends the UTF-8 form of `c` to `out`.
void AppendUtf8(char32_t c, std::string* out);

}  // namespace trel
