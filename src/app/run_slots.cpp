/*
 * Turns the open-file limit into a number of slots and hands them out through a mutex-guarded
 * counter, which Take lowers and the destructor of a Held raises again.
 */
#include "app/run_slots.h"

#include <sys/resource.h>

#include <algorithm>

namespace trel {

uint64_t OpenFileLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return files.rlim_cur;
}

size_t RunSlotsForOpenFiles(uint64_t limit) {
  constexpr uint64_t kKept = 512, kPerRun = 4, kFewest = 16;
  if (limit <= kKept + kPerRun * kFewest) return kFewest;
  // A limit of 1,024 gives (1024 - 512) / 4 = 128 slots.
  return static_cast<size_t>(std::min<uint64_t>((limit - kKept) / kPerRun, 1u << 20));
}

RunSlots::Held RunSlots::Take() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
  return Held(this);
}

void RunSlots::Give() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace trel
