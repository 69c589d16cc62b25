#pragma once
// Who claims rows of the hook task table.
//
// With several instances on one database (the table has the claimed_by column
// and the instance table exists), each claim records the claiming instance,
// and start-up recovery and the take-over of a dead instance's rows go by it.
// Without them the claimant is empty: claims record nothing and recovery
// takes every unfinished row, as a single instance always has.

#include <chrono>
#include <string>

namespace trel {

struct Claimant {
  std::string id;                     // this instance; empty: claims are not recorded
  std::chrono::seconds lease{60};     // a heartbeat older than this marks an instance dead

  bool recorded() const { return !id.empty(); }
};

}  // namespace trel
