#pragma once
// The build-system client's host list: koji --server=<hub>/kojihub list-hosts.

#include <string>

#include "core/error.h"

namespace trel {

// Runs the client (no shell; the address is one argument) with a limit of
// 120 s and the command line logged. Returns its output, or the runner's
// error (start failure, non-zero exit, time-out).
Result<std::string> KojiListHosts(const std::string& hub_base);

}  // namespace trel
