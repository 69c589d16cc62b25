/*
 * Decodes four characters at a time into up to three bytes, skipping line breaks between
 * characters. A group cut short by padding must be the last one, and input that ends inside a
 * group is an error.
 */
#include "core/base64.h"

#include <cstdint>

#include <fmt/format.h>

namespace trel {
namespace {

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64(const std::string& src) {
  std::string out;
  size_t si = 0;
  auto corrupt = [](size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  while (true) {
    int quantum[4];
    size_t j = 0;
    for (; j < 4; ++j) {
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size()) {
        if (j == 0) return out;
        // "TWE" without its padding ends with si and j both 3 and is reported at byte 0.
        return corrupt(si - j);
      }
      const unsigned char c = static_cast<unsigned char>(src[si]);
      const size_t at = si++;
      if (c == '=') {
        // Padding: allowed as the 3rd and 4th, or only the 4th, character.
        if (j < 2) return corrupt(at);
        if (j == 2) {
          while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
          if (si == src.size()) return corrupt(src.size());
          if (src[si] != '=') return corrupt(si);
          ++si;
        }
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si < src.size()) return corrupt(si);
        break;
      }
      const int v = DecodeChar(c);
      if (v < 0) return corrupt(at);
      quantum[j] = v;
    }
    // j is the number of data characters: 4 give three bytes, 3 give two, 2 give one. "TWE=" has
    // the values 19, 22 and 4, so bits is 0x4d6100 and the output is "Ma".
    const uint32_t bits = (j > 0 ? uint32_t(quantum[0]) << 18 : 0) | (j > 1 ? uint32_t(quantum[1]) << 12 : 0) |
                          (j > 2 ? uint32_t(quantum[2]) << 6 : 0) | (j > 3 ? uint32_t(quantum[3]) : 0);
    out.push_back(static_cast<char>(bits >> 16));
    if (j > 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (j > 3) out.push_back(static_cast<char>(bits & 0xff));
    // A short group came from padding, and the check above found nothing after it.
    if (j < 4) return out;
  }
}

}  // namespace trel
