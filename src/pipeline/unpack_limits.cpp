/*
 * Holds one process-wide set of unpack limits behind a mutex, default-constructed on first use and
 * kept until a caller replaces it.
 */
#include "pipeline/unpack_limits.h"

#include <mutex>

namespace trel {
namespace {

std::mutex& LimitsMutex() {
  static std::mutex m;
  return m;
}
UnpackLimits& Limits() {
  static UnpackLimits limits;
  return limits;
}

}  // namespace

void SetUnpackLimits(const UnpackLimits& limits) {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  Limits() = limits;
}

UnpackLimits CurrentUnpackLimits() {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  // The copy is made before the lock is released, so no caller sees a half-written set.
  return Limits();
}

}  // namespace trel
