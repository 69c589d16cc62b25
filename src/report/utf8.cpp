/*
 * Splits bytes into characters by the strict UTF-8 rules and turns characters back into bytes.
 * DecodeUtf8 steps through the text by the widths Utf8CharWidth finds, and an invalid byte moves
 * it on by exactly one. Invalid input does not survive a round trip: each bad byte becomes U+FFFD,
 * which AppendUtf8 writes as three bytes.
 */
#include "report/utf8.h"

namespace trel {
namespace {

bool Continuation(std::string_view s, size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
  // A sequence cut off by the end of the text fails here, so its bytes are read as invalid one by
  // one.
  if (i >= s.size()) return false;
  const unsigned b = static_cast<unsigned char>(s[i]);
  return b >= lo && b <= hi;
}

}  // namespace

size_t Utf8CharWidth(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return Continuation(s, 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return Continuation(s, 1, lo, hi) && Continuation(s, 2) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return Continuation(s, 1, lo, hi) && Continuation(s, 2) && Continuation(s, 3) ? 4 : 1;
  }
  // Stray continuation bytes, C0, C1 and F5 upward cannot start a character.
  return 1;
}

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8CharWidth(s.substr(i));
    const unsigned c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    if (n == 1) {
      cp = c < 0x80 ? c : kReplacementChar;
    } else {
      cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      // Each step adds six bits: E4 B8 AD goes from 4 to 0x138 to 0x4E2D.
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The limits follow from the payload, 11 bits in two bytes and 16 in three, so U+4E2D takes three:
// E4 B8 AD.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace trel
