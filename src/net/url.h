#pragma once
// URL parsing and joining over libcurl's URL API.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace trel {

struct Url {
  std::string scheme;    // "https"
  std::string user;      // may be empty
  std::string password;  // may be empty
  std::string host;      // without port
  std::string port;      // empty when the address names none
  std::string path;      // "/a/b" or empty
  std::string query;     // without '?'
  std::string fragment;  // without '#'

  // host, followed by ":port" when the address names a port.
  std::string HostWithPort() const { return port.empty() ? host : host + ":" + port; }
};

// Parses an absolute URL of any scheme. The error text names the cause.
Result<Url> ParseUrl(std::string_view text);

// The address with its password (if any) replaced by "xxxxx", for logs and
// error texts. Text that does not parse is returned unchanged unless it
// carries "user:pass@", which is masked by hand.
std::string RedactUrl(std::string_view text);

// The address with the value of every query parameter named in `names`
// replaced by "xxxxx" (an access key carried in the query), for logs and
// error texts. Works on the text, so it masks unparsable addresses as well.
std::string MaskQueryValues(std::string_view text, const std::vector<std::string>& names);

// base with each element appended as a path segment: exactly one '/'
// between segments, "." and ".." elements resolved as path steps.
// JoinUrlPath("http://h/api/", {"user", "login"}) gives "http://h/api/user/login".
Result<std::string> JoinUrlPath(std::string_view base, const std::vector<std::string>& elements);

}  // namespace trel
