#pragma once
// The time limits of one preparation task on the build farm. The service uses
// the defaults; tests shorten them.

#include <chrono>

namespace trel {

struct KojiTaskTiming {
  using ms = std::chrono::milliseconds;
  // The whole exchange: creating the task, waiting for it, downloading.
  ms deadline = std::chrono::seconds(1800);
  // Between two state queries; the first query comes one interval after the
  // wait starts.
  ms poll = std::chrono::seconds(60);
  ms create = std::chrono::seconds(60);    // one task creation
  ms query = std::chrono::seconds(60);     // one state query
  ms download = std::chrono::seconds(120);  // the download of the results
  ms unpack = std::chrono::seconds(600);   // unpacking the prepared archive
};

}  // namespace trel
