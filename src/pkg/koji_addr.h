#pragma once

#include <string>

#include "core/settings.h"

namespace trel {

// The build system's internal base address rewritten to its public form:
// exactly KOJI_INNER_ADDR gives KOJI_OUTER_PORT_ADDR; an address containing
// it has every occurrence replaced by KOJI_OUTER_ADDR; anything else (and
// everything when KOJI_INNER_ADDR is not set) comes back unchanged.
std::string ReplaceKojiAddr(const KojiSettings& koji, const std::string& address);

}  // namespace trel
