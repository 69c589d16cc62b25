#pragma once
// The build-farm load monitor: hub address -> average load of its ready
// build hosts, measured by the GetKojiPlatformStats job and read by the
// step-one rate limit and the statistics job.

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "store/db.h"

namespace trel {

// kojiPlatformLoad. Writers take the lock for each single store, readers for
// each read. Entries are replaced, never removed.
class KojiLoadTable {
 public:
  void Store(const std::string& hub, double load);
  // Missing hubs give nothing.
  std::optional<double> Load(const std::string& hub) const;
  // A copy of every entry, in no particular order.
  std::vector<std::pair<std::string, double>> Entries() const;

  // The table is built empty before the scheduler starts, but it counts as
  // made only once start-up has reached it (InitHook); until then the jobs
  // that use it skip their run.
  void MarkMade() { made_.store(true, std::memory_order_release); }
  bool Made() const { return made_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, double> loads_;
  std::atomic<bool> made_{false};
};

// One host's load from its "load/capacity" text ("1.50/4.00" gives 0.375).
// Errors: "invalid Load/Cap format", "failed to parse Load: %v",
// "failed to parse Cap: %v", "capacity must be positive".
Result<double> CalculateUsage(std::string_view load_cap);

// The mean of the values, summed in order. Errors: "切片为空，无法计算平均数"
// for an empty list, "计算结果无效（NaN 或 Inf）" for a result that is not finite.
Result<double> CalculateAverage(const std::vector<double>& values);

// The loads of the ready build hosts in a `koji list-hosts` answer (lines
// containing "build", at least 5 fields, third field "Y"); lines whose
// load/capacity does not parse are left out. Reading stops at a line longer
// than 64 KiB.
std::vector<double> ReadyHostLoads(std::string_view list_hosts_output);

// The scheduled job: measures every hub but EXCLUDED_PLATFORM_ADDR and
// stores the averages. Stops at the first hub whose host list cannot be read
// ("failed to get koji platform list: %v").
void GetKojiPlatformStats(const KojiSettings& koji, Db& db, KojiLoadTable& table);

// Shortest decimal text that reads back as the same double (0, 0.25,
// 0.6666666666666666), as the statistics job prints loads.
std::string ShortestDecimal(double value);

// The table key of a build-system address: scheme "://" host[:port], path
// and query dropped. Lenient like a browser's parser: an address without a
// scheme gives "://"; control characters, a leading ':' or a bad port fail.
Result<std::string> LoadKeyOf(std::string_view address);

}  // namespace trel
