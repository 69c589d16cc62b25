#include "checks/life_cycle_limit.h"

#include <ctime>

namespace trel {

std::chrono::system_clock::time_point LifeCycleLimit(std::chrono::system_clock::time_point now) {
  using std::chrono::system_clock;
  const std::time_t seconds = system_clock::to_time_t(now);
  const system_clock::duration fraction = now - system_clock::from_time_t(seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  local.tm_year -= 2;
  local.tm_isdst = -1;  // whatever daylight saving time says on that day
  // mktime normalises the day: 29 February of a common year is 1 March.
  return system_clock::from_time_t(std::mktime(&local)) + fraction;
}

}  // namespace trel
