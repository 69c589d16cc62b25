#pragma once
// The access key of the compatibility service: the lowercase hexadecimal MD5
// of "<YYYY-MM-DD>#<secret>", the date being the local date at `now`. A run
// computes it once and keeps it, also past midnight. The key and the secret
// are never logged.

#include <chrono>
#include <string>

namespace trel {

std::string createEncKey(const std::string& secret, std::chrono::system_clock::time_point now);

}  // namespace trel
