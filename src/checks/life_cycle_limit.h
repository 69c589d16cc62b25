#pragma once
// How old a package's newest changelog entry may be: newer than the same
// moment two calendar years earlier.

#include <chrono>

namespace trel {

// `now` moved back by two calendar years in the service's local time zone:
// the same month, day and time of day two years earlier; a 29 February that
// does not exist then rolls over to 1 March.
std::chrono::system_clock::time_point LifeCycleLimit(std::chrono::system_clock::time_point now);

}  // namespace trel
