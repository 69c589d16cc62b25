#pragma once
// The verdicts of the last hour and day by check, at a cost that does not
// grow with the day's verdicts: the day is kept in ten-minute slots, each
// read once when it has settled (a minute after its end), and every call
// reads only the slots not yet settled and the two partial slots at the
// hour's and the day's start, in one statement. The counts are exactly those
// of GetVerdictCountsOfLastDay at the same time, except for rows changed
// after their slot settled (a verdict row is final; the time-out's
// cancellations are new writes and count when they happen).
//
//   VerdictWindow window;                       // one per process
//   auto counts = window.Counts(db, NowSeconds());

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "store/overview.h"

namespace trel {

class Db;

class VerdictWindow {
 public:
  static constexpr int kSlotSeconds = 600;
  static constexpr int kSettleSeconds = 60;

  // The counts of the hour and the day before `now` (Unix seconds). The
  // first call reads the whole day, and so does the first on another pool.
  Result<std::vector<VerdictCount>> Counts(Db& db, double now);

 private:
  std::mutex mu_;
  const Db* db_ = nullptr;                           // the pool the slots were read from
  std::map<int64_t, std::vector<SlotCount>> slots_;  // settled slots by number
};

// The process's window, which GET /hook/overview reads.
VerdictWindow& ServiceVerdictWindow();

}  // namespace trel
