#include "api/verdict_window.h"

#include <cmath>
#include <string>
#include <utility>

namespace trel {
namespace {

int64_t SlotOf(double seconds) { return static_cast<int64_t>(std::floor(seconds / VerdictWindow::kSlotSeconds)); }
double StartOf(int64_t slot) { return static_cast<double>(slot) * VerdictWindow::kSlotSeconds; }

}  // namespace

Result<std::vector<VerdictCount>> VerdictWindow::Counts(Db& db, double now) {
  VerdictRanges ranges;
  ranges.now = now;
  ranges.day_start = now - 86400;
  ranges.hour_start = now - 3600;
  const int64_t day_first = SlotOf(ranges.day_start) + 1;  // the first whole slot of the day
  const int64_t hour_first = SlotOf(ranges.hour_start) + 1;
  const int64_t settled_end = SlotOf(now - kSettleSeconds);  // slots before it have settled
  ranges.day_edge = StartOf(day_first);
  ranges.hour_edge = StartOf(hour_first);
  ranges.recent = StartOf(settled_end);

  std::lock_guard<std::mutex> lock(mu_);
  if (db_ != &db) {
    slots_.clear();
    db_ = &db;
  }
  slots_.erase(slots_.begin(), slots_.lower_bound(day_first));
  // Read the settled slots not kept yet (all of the day at the first call,
  // then one now and then), in one statement.
  int64_t missing = day_first;
  while (missing < settled_end && slots_.count(missing)) ++missing;
  if (missing < settled_end) {
    Result<std::vector<SlotCount>> read = GetVerdictCountsBySlot(db, missing, settled_end, kSlotSeconds);
    if (!read) return Fail(read.error());
    for (int64_t s = missing; s < settled_end; ++s) slots_[s];  // a slot without verdicts is kept empty
    for (SlotCount& c : *read) slots_[c.slot].push_back(std::move(c));
  }

  Result<std::vector<VerdictCount>> edges = GetVerdictCountsInRanges(db, ranges);
  if (!edges) return Fail(edges.error());
  std::map<std::pair<std::string, std::string>, VerdictCount> sum;
  auto add = [&](const std::string& hook, const std::string& result, int64_t hour, int64_t day) {
    VerdictCount& v = sum[{hook, result}];
    v.hook_id = hook;
    v.hook_result = result;
    v.last_hour += hour;
    v.last_day += day;
  };
  for (const VerdictCount& e : *edges) add(e.hook_id, e.hook_result, e.last_hour, e.last_day);
  for (auto it = slots_.lower_bound(day_first); it != slots_.end() && it->first < settled_end; ++it) {
    for (const SlotCount& c : it->second) add(c.hook_id, c.hook_result, it->first >= hour_first ? c.count : 0, c.count);
  }
  std::vector<VerdictCount> out;
  out.reserve(sum.size());
  for (auto& [key, v] : sum) out.push_back(std::move(v));
  return out;
}

VerdictWindow& ServiceVerdictWindow() {
  static VerdictWindow* window = new VerdictWindow();  // lives to the end, like the metrics registry
  return *window;
}

}  // namespace trel
