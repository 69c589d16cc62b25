/*
 * Gathers the service's state and its recent failed rows as JSON for the web page. OverviewAnswer
 * reads the verdict counts first and hands them to OverviewData, which adds health, queues, pool,
 * hubs and per-check figures from the live services. A part that cannot be read becomes null or an
 * empty list, so the rest is still shown. RecentFailuresAnswer checks its limit before it reads
 * any rows. Both label a verdict through VerdictKind, so the counts and the list agree on what a
 * result means.
 */
#include "api/overview.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <httplib.h>

#include "api/operator_view.h"
#include "api/response.h"
#include "api/verdict_window.h"
#include "checks/check_list.h"
#include "core/histogram_quantile.h"
#include "core/metrics.h"
#include "pipeline/koji_load.h"
#include "pipeline/services.h"
#include "pipeline/task_system.h"
#include "store/db.h"
#include "store/overview.h"

namespace trel {
namespace {

using Json = nlohmann::ordered_json;

// Must hold every text VerdictKind can return. ZeroCounts makes its keys from this list, and
// ChecksOf reads a count before adding to it; a kind missing here would be read as null, and
// converting that to a number throws.
constexpr const char* kKinds[] = {"passed", "not_passed", "failed_to_run", "timed_out"};
constexpr int kDefaultFailures = 20;
constexpr int kMostFailures = 100;

// UnhealthyReason pings the database, so each overview costs a ping besides its verdict counts.
// Unlike the health probe, the reason is present, though empty, when all is well.
Json HealthOf(Services& services) {
  const std::string reason = UnhealthyReason(services, std::chrono::system_clock::now());
  return Json{{"status", reason.empty() ? "ok" : "unhealthy"}, {"reason", reason}};
}

// The task system's figures as /metrics shows them; null before it starts.
Json StepsOf(Services& services, Json& held_back) {
  // Set before the early return, so the held-back figure is null together with the steps when the
  // task system is not running.
  held_back = nullptr;
  if (!services.tasks || !services.tasks->Started()) return nullptr;
  const auto stats = services.tasks->Stats();
  const auto stat = [&](const char* key) -> int64_t {
    const auto it = stats.find(key);
    return it == stats.end() ? 0 : it->second;
  };
  held_back = stat("rate_limited");
  return Json::array({
      Json{{"step", "1"}, {"queue_length", stat("step1_queue")}, {"busy_workers", stat("busy_step1")}},
      Json{{"step", "2"}, {"queue_length", stat("step2_queue")}, {"busy_workers", stat("busy_step2")}},
  });
}

// Null means there is no pool at all, as opposed to a pool with zero connections. The in-use
// figure is held at 0 when idle was read newer than open.
Json PoolOf(Services& services) {
  if (!services.db) return nullptr;
  const Db& db = *services.db;
  const size_t open = db.OpenCount();
  const size_t idle = db.IdleCount();
  return Json{{"in_use", open >= idle ? open - idle : 0},
              {"idle", idle},
              {"waiting", db.WaitingCount()},
              {"waits", db.WaitsTotal()}};
}

// Before the first measurement this is an empty list, not null.
Json HubsOf(Services& services) {
  Json hubs = Json::array();
  if (services.koji_load && services.koji_load->Made()) {
    for (const auto& [hub, load] : services.koji_load->Entries()) hubs.push_back(Json{{"hub", hub}, {"load", load}});
  }
  return hubs;
}

// Gives each kind an explicit 0, so a check without verdicts has the same keys as one with them.
Json ZeroCounts() {
  Json counts = Json::object();
  for (const char* kind : kKinds) counts[kind] = 0;
  return counts;
}

// A quantile that does not exist goes out as null, so it cannot be taken for a run of zero
// seconds.
Json Seconds(const std::optional<double>& s) { return s ? Json(*s) : Json(nullptr); }

// One entry per check of the service's list, then any other hook id that has
// verdicts, each with its counts and its run time in this process.
Json ChecksOf(const std::vector<VerdictCount>* verdicts) {
  // The check list macro is expanded with a helper that turns each name into a string and ignores
  // its kind. The order of that list is the order of the answer.
  std::vector<std::string> names = {
#define TREL_UI_CHECK_NAME(name, kind) #name,
      TREL_CHECK_LIST(TREL_UI_CHECK_NAME)
#undef TREL_UI_CHECK_NAME
  };
  std::map<std::string, std::pair<Json, Json>> counts;  // by hook id: last hour, last day
  if (verdicts) {
    for (const VerdictCount& v : *verdicts) {
      // The zero counts are put in only for an id not met before. added is therefore true once per
      // id, which keeps an id outside the check list from being appended to names twice.
      auto [it, added] = counts.try_emplace(v.hook_id, ZeroCounts(), ZeroCounts());
      if (added && std::find(names.begin(), names.end(), v.hook_id) == names.end()) names.push_back(v.hook_id);
      const std::string kind(VerdictKind(v.hook_result));
      // Adds instead of assigning, because several result texts share a kind: 未通过 with 3 in the
      // last hour and 需要人工审核 with 2 give not_passed 5.
      it->second.first[kind] = it->second.first[kind].get<int64_t>() + v.last_hour;
      it->second.second[kind] = it->second.second[kind].get<int64_t>() + v.last_day;
    }
  }
  Json checks = Json::array();
  for (const std::string& name : names) {
    // Run times cover this process only, while the verdicts are read through the database, so
    // after a restart a check can show verdicts and yet 0 runs.
    const HistogramSnapshot runs = Metrics().HistogramOf("trel_hook_check_duration_seconds", {{"check", name}});
    Json entry = Json::object();
    entry["check"] = name;
    if (verdicts) {
      const auto it = counts.find(name);
      // Zeros say that the counts were read and the check had none; the nulls below say that they
      // could not be read.
      entry["last_hour"] = it == counts.end() ? ZeroCounts() : it->second.first;
      entry["last_day"] = it == counts.end() ? ZeroCounts() : it->second.second;
    } else {
      entry["last_hour"] = nullptr;
      entry["last_day"] = nullptr;
    }
    entry["runs"] = runs.count;
    entry["median_seconds"] = Seconds(HistogramQuantile(runs, 0.5));
    entry["p95_seconds"] = Seconds(HistogramQuantile(runs, 0.95));
    checks.push_back(std::move(entry));
  }
  return checks;
}

// Tells the browser to keep to the declared content type and not guess one from the body.
void NoSniff(httplib::Response& res) { res.set_header("X-Content-Type-Options", "nosniff"); }

}  // namespace

// Compares whole texts byte for byte, so a result with extra characters, or an empty one, falls to
// "not_passed". The returned view points at a literal and does not depend on the argument's
// lifetime.
std::string_view VerdictKind(std::string_view hook_result) {
  if (hook_result == "通过") return "passed";
  if (hook_result == "执行失败") return "failed_to_run";
  if (hook_result == "超时") return "timed_out";
  return "not_passed";
}

Json OverviewData(Services& services, const std::vector<VerdictCount>* verdicts) {
  Json data = Json::object();
  Json held_back;
  data["health"] = HealthOf(services);
  // StepsOf fills held_back as well, so it must run before the next line copies it. The order of
  // these assignments is also the order of the keys in the answer.
  data["steps"] = StepsOf(services, held_back);
  data["rows_held_back"] = held_back;
  data["db_pool"] = PoolOf(services);
  data["build_hubs"] = HubsOf(services);
  data["checks"] = ChecksOf(verdicts);
  return data;
}

void OverviewAnswer(Services& services, const httplib::Request&, httplib::Response& res) {
  NoSniff(res);
  std::optional<Error> failure;
  // Starts as a failure, so a service without a database takes the same path as a failed read.
  Result<std::vector<VerdictCount>> verdicts = Fail("no database");
  if (services.db) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    verdicts = ServiceVerdictWindow().Counts(*services.db, now);
  }
  if (!verdicts) failure = verdicts.error();
  // A failed read does not stop the answer from being built: the null pointer only empties the
  // verdict counts, and the other figures are passed on beside the error.
  const Json data = OverviewData(services, verdicts ? &*verdicts : nullptr);
  response::ReturnResponseAuto(res, failure, 10, "成功", "查询概览失败", data);
}

void RecentFailuresAnswer(Services& services, const httplib::Request& req, httplib::Response& res) {
  NoSniff(res);
  int limit = kDefaultFailures;
  if (req.has_param("limit")) {
    const std::string text = req.get_param_value("limit");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The whole text must be the number. "20x" parses as 20 but stops before the x, "+5" and an
    // empty text do not parse, and 99999999999 is out of range for an int; all are refused like 0
    // and 101.
    if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > kMostFailures) {
      return response::Error(res,
                             NewRspError(10, Error(fmt::format("limit must be a whole number from 1 to {}", kMostFailures))),
                             "参数解析失败", nullptr);
    }
  }
  Result<std::vector<NotPassedRow>> rows = Fail("no database");
  if (services.db) rows = GetRecentNotPassedRows(*services.db, limit);
  std::optional<Error> failure;
  // Stays null when the read failed; a read that found no rows gives an empty list.
  Json data = nullptr;
  if (!rows) {
    failure = rows.error();
  } else {
    data = Json::array();
    for (const NotPassedRow& r : *rows) {
      data.push_back(Json{{"id", r.id},
                          {"xflow_id", std::to_string(r.xflow_id)},
                          {"xflow_type", r.xflow_type},
                          {"srpm_name", r.srpm_name},
                          {"hook_id", r.hook_id},
                          {"status", r.status},
                          {"hook_result", r.hook_result},
                          {"verdict", VerdictKind(r.hook_result)},
                          {"details", r.details_head},
                          {"update_time", r.update_time},
                          {"age_seconds", r.age_seconds}});
    }
  }
  response::ReturnResponseAuto(res, failure, 10, "成功", "查询失败记录失败", data);
}

}  // namespace trel
