#pragma once
// Whether a text is a URI reference under the generic syntax of RFC 3986:
// an absolute URI ("https://example.org/foo", "mailto:a@b") or a relative
// reference ("foo/bar", "/foo", "//host/x", "?q", "#f", "").
//
// Refused, and only these:
//   - a control character (bytes 0x00-0x1F and 0x7F) anywhere;
//   - a "%" not followed by two hexadecimal digits, anywhere;
//   - a malformed host: a character outside unreserved, sub-delims, "%XX"
//     and non-ASCII bytes (internationalised names), or a bracketed literal
//     that is neither an IPv6 address (with an optional "%25" zone) nor an
//     IPvFuture; a "[" without "]";
//   - a port that is not all digits (an empty port is allowed);
//   - a leading colon (an empty scheme);
//   - a colon in the first segment of a relative path ("1a:b").
// Everything else parses: spaces and non-ASCII text in a path, query or
// fragment, any scheme, no host at all.

#include <string_view>

#include "core/error.h"

namespace trel {

// Ok, or an error naming what does not parse.
Status ParseUriReference(std::string_view text);

}  // namespace trel
