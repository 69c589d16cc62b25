#pragma once
// The web page's files, built into the service from src/api/ui/ (see
// cmake/ui_assets.cmake).

#include <span>
#include <string_view>

namespace trel {

struct UiAsset {
  std::string_view path;          // as served: "/ui/", "/ui/app.js", ...
  std::string_view content_type;  // with its charset
  std::string_view body;
};

std::span<const UiAsset> UiAssets();

}  // namespace trel
