#pragma once
// GET /ui/ and its files: the web page for release engineers and operators,
// served from the files built into the service (api/ui_assets.h), with a
// Content-Security-Policy that lets the page run its own script and style
// only and talk to nothing but this service. GET /ui sends the browser to
// /ui/.

#include <string>
#include <string_view>

#include "api/http_fwd.h"

namespace trel {

struct UiAsset;

// The policy every file of the page is served with.
inline constexpr std::string_view kUiContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void UiAnswer(const UiAsset& asset, const httplib::Request& req, httplib::Response& res);
void UiRedirect(const httplib::Request& req, httplib::Response& res);

// The route pattern of an asset's path (the framework matches routes as
// regular expressions): every character that is not a letter, digit, '/',
// '_' or '-' escaped.
std::string RoutePatternOf(std::string_view path);

}  // namespace trel
