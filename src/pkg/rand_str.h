#pragma once

#include <string>

namespace trel {

// n characters drawn uniformly from [a-zA-Z0-9] by a generator seeded with
// the current time in nanoseconds: a unique-enough name part, not a secret.
std::string CreateRandStr(int n);

}  // namespace trel
