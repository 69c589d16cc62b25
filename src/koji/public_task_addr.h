#pragma once
// replaceKojiAddr: the internal build-system address in a link rewritten to
// the public one before the link leaves the build network (a task page handed
// to the compatibility service). A link to the web pages (the inner address
// followed directly by the path segment "/koji": /koji, /koji/taskinfo?...)
// gets the public address with its explicit port; anything else with the
// inner address (the hub at /kojihub, the bare address) gets the public
// address without a port. Every occurrence is replaced; other text comes back unchanged.
//
// Not the same rule as ReplaceKojiAddr (pkg/koji_addr.h), which rewrites a
// bare base address.

#include <string>

#include "core/settings.h"

namespace trel {

std::string replaceKojiAddr(const KojiSettings& koji, const std::string& text);

}  // namespace trel
