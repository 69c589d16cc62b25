#include "api/ui_page.h"

#include <string>

#include <httplib.h>

#include "api/ui_assets.h"

namespace trel {
namespace {

void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", std::string(kUiContentSecurityPolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  // The files change with the binary: a browser asks again every time.
  res.set_header("Cache-Control", "no-cache");
}

}  // namespace

void UiAnswer(const UiAsset& asset, const httplib::Request&, httplib::Response& res) {
  SecurityHeaders(res);
  res.status = 200;
  res.set_content(asset.body.data(), asset.body.size(), std::string(asset.content_type));
}

void UiRedirect(const httplib::Request&, httplib::Response& res) {
  SecurityHeaders(res);
  res.set_redirect("/ui/", 301);
}

std::string RoutePatternOf(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '_' || c == '-';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace trel
