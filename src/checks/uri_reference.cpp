/*
 * Takes a reference apart from the outside in and checks the pieces it cuts off. ParseUriReference
 * first refuses control characters, then removes the fragment, the scheme, the query and the
 * authority from `rest`, and what is left is the path. CheckAuthority splits its piece again and
 * hands the host to CheckRegName or CheckIpLiteral and the port to CheckPort. The functions keep
 * no state, and the first failed Status is returned unchanged. The order of the cuts matters,
 * because a delimiter has its meaning only once the parts around it are gone.
 */
#include "checks/uri_reference.h"

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>

namespace trel {
namespace {

// Explicit ASCII ranges, so the answer does not depend on the locale as std::isalpha would.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }

// Every "%" starts a two-digit hexadecimal escape.
Status CheckEscapes(std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // Both digits must lie inside the part: "%4" has size 2, and 0 + 2 >= 2 refuses it before
    // part[2] could be read.
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      return Fail(fmt::format("invalid URL escape \"{}\"", part.substr(i, 3)));
    }
    // Steps over the digits, so "%2541" is the escape "%25" followed by the plain text "41".
    i += 2;
  }
  return Ok();
}

// reg-name: unreserved, sub-delims, escapes, and bytes of non-ASCII text.
Status CheckRegName(std::string_view host) {
  for (unsigned char c : host) {
    // "%" is let through here only because CheckEscapes looks at its digits below.
    if (IsUnreserved(c) || IsSubDelim(c) || c == '%' || c >= 0x80) continue;
    return Fail(fmt::format("invalid character \"{}\" in host name", static_cast<char>(c)));
  }
  return CheckEscapes(host);
}

// The inside of "[...]": an IPv6 address with an optional "%25" zone, or
// "v" HEX "." followed by unreserved, sub-delims or ":".
Status CheckIpLiteral(std::string_view literal) {
  const auto bad = [&] { return Fail(fmt::format("invalid IP literal \"[{}]\" in host", literal)); };
  if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
    const size_t dot = literal.find('.');
    // There must be a digit between "v" and the dot, and something after the dot: "v.a" (dot at 1)
    // and "v1." are refused, "v1.a" passes.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= literal.size()) return bad();
    for (unsigned char c : literal.substr(1, dot - 1)) {
      if (!IsHex(c)) return bad();
    }
    for (unsigned char c : literal.substr(dot + 1)) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return bad();
    }
    return Ok();
  }
  std::string_view address = literal;
  // "fe80::1%25eth0" splits into the address "fe80::1" and the zone "eth0". A bare "%" without
  // "25" stays in the address, where inet_pton refuses it.
  const size_t zone = literal.find("%25");
  if (zone != std::string_view::npos) {
    address = literal.substr(0, zone);
    const std::string_view zone_id = literal.substr(zone + 3);
    if (zone_id.empty()) return bad();
    for (unsigned char c : zone_id) {
      if (!IsUnreserved(c) && c != '%') return bad();
    }
    if (!CheckEscapes(zone_id)) return bad();
  }
  in6_addr parsed;
  // inet_pton needs a terminated string, hence the copy. No NUL byte can cut it short, since
  // ParseUriReference has already refused control characters.
  if (inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) return bad();
  return Ok();
}

// An empty port passes because the loop has nothing to refuse. Only digits are checked, not the
// numeric range.
Status CheckPort(std::string_view port) {
  for (unsigned char c : port) {
    if (!IsDigit(c)) return Fail(fmt::format("invalid port \":{}\" after host", port));
  }
  return Ok();
}

// authority = [ userinfo "@" ] host [ ":" port ]
Status CheckAuthority(std::string_view authority) {
  std::string_view host_port = authority;
  // The last "@" ends the userinfo, so "a@b@host" has the userinfo "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (Status s = CheckEscapes(authority.substr(0, at)); !s) return s;
    host_port = authority.substr(at + 1);
  }
  // Brackets come before the search for a port, because an IPv6 address contains colons itself.
  if (!host_port.empty() && host_port[0] == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (Status s = CheckIpLiteral(host_port.substr(1, close - 1)); !s) return s;
    const std::string_view after = host_port.substr(close + 1);
    if (after.empty()) return Ok();
    if (after[0] != ':') return Fail(fmt::format("invalid port \"{}\" after host", after));
    return CheckPort(after.substr(1));
  }
  // Without a colon, substr(0, npos) below takes the whole text as the host. With several, the
  // first one splits, so "a:b:1" fails on the port "b:1".
  const size_t colon = host_port.find(':');
  if (Status s = CheckRegName(host_port.substr(0, colon)); !s) return s;
  if (colon == std::string_view::npos) return Ok();
  return CheckPort(host_port.substr(colon + 1));
}

}  // namespace

Status ParseUriReference(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  std::string_view rest = text;
  // The fragment goes first: it may contain "?", ":" or "/", which would mislead the searches
  // below.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (Status s = CheckEscapes(rest.substr(hash + 1)); !s) return s;
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; anything else
  // before the first ":" makes the text a relative reference.
  bool has_scheme = false;
  // "mailto:a@b" leaves "a@b" in `rest`. "1a:b" stops at the leading digit and "a/b:c" at the
  // slash, so both keep their full text and has_scheme stays false.
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    if (Status s = CheckEscapes(rest.substr(question + 1)); !s) return s;
    rest = rest.substr(0, question);
  }

  // For "//host/x" the slash is at 6, so the authority is the 4 characters from 2 and the path is
  // "/x". Without a slash, npos as the length takes everything that remains.
  if (rest.substr(0, 2) == "//") {
    const size_t slash = rest.find('/', 2);
    if (Status s = CheckAuthority(rest.substr(2, slash == std::string_view::npos ? slash : slash - 2)); !s) return s;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!has_scheme) {
    // Only the text before the first slash counts, so "./a:b" passes while "1a:b" is refused.
    const std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  return CheckEscapes(rest);
}

}  // namespace trel
