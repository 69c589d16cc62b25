/*
 * Splits, joins and masks addresses, mostly by loading the text into a libcurl URL handle and
 * reading parts back through Part. Each call makes its own handle, so nothing is shared between
 * calls. ParseUrl and JoinUrlPath pass the address through RedactUrl before quoting it in an
 * error, while MaskQueryValues works on the bare text without libcurl.
 */
#include "net/url.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace trel {
namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// Gives "" both for a part the address lacks and for a failed read, so callers cannot tell the two
// apart. Flags of 0 leave percent-escapes undecoded. The string belongs to libcurl and is freed
// once copied.
std::string Part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

bool IsPathChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // '%' is escaped although IsPathChar accepts it, because elements are plain text: "50% a"
    // becomes "50%25%20a". '/' passes through, so an element "a/b" adds two segments.
    if (IsPathChar(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  UrlHandle u;
  if (!u.h) return Fail("out of memory");
  const std::string s(text);
  // The flag admits schemes that libcurl itself cannot transfer.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(fmt::format("parse \"{}\": {}", RedactUrl(text), curl_url_strerror(rc)));
  Url url;
  url.scheme = Part(u.h, CURLUPART_SCHEME);
  url.user = Part(u.h, CURLUPART_USER);
  url.password = Part(u.h, CURLUPART_PASSWORD);
  url.host = Part(u.h, CURLUPART_HOST);
  url.port = Part(u.h, CURLUPART_PORT);
  url.path = Part(u.h, CURLUPART_PATH);
  url.query = Part(u.h, CURLUPART_QUERY);
  url.fragment = Part(u.h, CURLUPART_FRAGMENT);
  return url;
}

std::string RedactUrl(std::string_view text) {
  UrlHandle u;
  const std::string s(text);
  if (u.h && curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Without a password the caller's text comes back as it was, not as libcurl would rewrite it.
    if (Part(u.h, CURLUPART_PASSWORD).empty()) return s;
    curl_url_set(u.h, CURLUPART_PASSWORD, "xxxxx", 0);
    std::string out = Part(u.h, CURLUPART_URL);
    if (!out.empty()) return out;
  }
  // Not a URL curl accepts: mask "scheme://user:password@" by hand.
  const size_t scheme_end = s.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = s.find('@', start);
  const size_t slash = s.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return s;
  const size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + "xxxxx" + s.substr(at);
}

std::string MaskQueryValues(std::string_view text, const std::vector<std::string>& names) {
  const size_t question = text.find('?');
  if (names.empty() || question == std::string_view::npos) return std::string(text);
  size_t end = text.find('#', question);
  if (end == std::string_view::npos) end = text.size();
  std::string out(text.substr(0, question + 1));
  size_t pos = question + 1;
  // With the name "key", "?a=1&key=s#f" becomes "?a=1&key=xxxxx#f". Names are compared exactly and
  // undecoded, and a name without '=' has no value to mask. The last pair ends at the fragment or
  // the end of the text, where the loop breaks.
  while (pos <= end) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos || amp > end) amp = end;
    const std::string_view pair = text.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    bool masked = false;
    for (const std::string& n : names) masked = masked || name == n;
    if (masked && eq != std::string_view::npos) {
      out += std::string(name) + "=xxxxx";
    } else {
      out += pair;
    }
    if (amp == end) break;
    out += '&';
    pos = amp + 1;
  }
  out += text.substr(end);
  return out;
}

Result<std::string> JoinUrlPath(std::string_view base, const std::vector<std::string>& elements) {
  UrlHandle u;
  if (!u.h) return Fail("out of memory");
  const std::string s(base);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(fmt::format("parse \"{}\": {}", RedactUrl(base), curl_url_strerror(rc)));

  // The base path keeps its existing escapes; only the new elements go through EscapePath. "/api/"
  // with "user" gives "/api//user", and the split below drops the empty segment.
  std::string joined = Part(u.h, CURLUPART_PATH);
  for (const auto& e : elements) joined += "/" + EscapePath(e);
  // Noted before the split, which loses a final slash.
  const bool trailing = !joined.empty() && joined.back() == '/';

  std::vector<std::string> segments;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string seg = joined.substr(pos, next - pos);
    if (seg == "..") {
      // At the root there is nothing to pop, so surplus ".." elements are ignored.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    pos = next + 1;
  }
  std::string path;
  for (const auto& seg : segments) path += "/" + seg;
  if (path.empty() || trailing) path += "/";
  // Only the path is replaced on the handle, so the base's query and fragment survive in the
  // result.
  rc = curl_url_set(u.h, CURLUPART_PATH, path.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(fmt::format("join path: {}", curl_url_strerror(rc)));
  return Part(u.h, CURLUPART_URL);
}

}  // namespace trel
