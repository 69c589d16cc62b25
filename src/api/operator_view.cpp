/*
 * Builds the text of a metrics scrape, decides whether the service is healthy, and counts answered
 * HTTP requests. A scrape joins the process-wide registry, which CountHttpRequest adds to, with
 * gauges read from the live services at that moment. A health probe goes through UnhealthyReason,
 * which stops at the first problem it finds: the database first, then the feeder jobs' last runs.
 * Parts of Services that are not set are tolerated, and only a missing database makes the service
 * unhealthy.
 */
#include "api/operator_view.h"

#include <mutex>

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/metrics.h"
#include "pipeline/koji_load.h"
#include "pipeline/services.h"
#include "pipeline/task_system.h"
#include "store/db.h"
#include "store/ping.h"

namespace trel {
namespace {

// UnhealthyReason looks these names up in the job snapshot, so they must equal the scheduled jobs'
// names. A name that is not found there is skipped, not reported.
constexpr const char* kFeeders[] = {"HookUnzipTask", "HookDeliverTask"};

// What /healthz (which needs no login) says of a failed ping: the
// database's own text names its address and is for the log only.
constexpr const char* kDatabaseUnreachable = "database unreachable";

// Logs why the database did not answer a health ping: at once when the
// text changes, otherwise once a minute, so that probes of a service whose
// database is down do not fill the log.
void LogPingFailure(const std::string& detail) {
  static std::mutex mu;
  // Shared by all threads that answer probes and guarded by mu. last_at moves only when a line is
  // logged, so a steady failure is logged again after a minute however often it is probed: the
  // same text at 0 s, 30 s and 61 s logs at 0 s and 61 s.
  static std::string last;
  static std::chrono::steady_clock::time_point last_at;
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock ends before the log call, so a slow log write does not hold up other probes.
    std::lock_guard<std::mutex> lock(mu);
    if (detail == last && now - last_at < std::chrono::minutes(1)) return;
    last = detail;
    last_at = now;
  }
  TLOG_ERROR("health check: {}: {}", kDatabaseUnreachable, LogSafe(detail));
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A section whose service is absent or not started writes nothing, so its series are missing from
// the scrape, not shown as zero. The help text goes with the first gauge of a family; the later
// ones pass an empty text.
std::string ScrapeGauges(Services& services) {
  MetricsWriter w;
  if (services.tasks && services.tasks->Started()) {
    const auto stats = services.tasks->Stats();
    auto stat = [&](const char* key) {
      const auto it = stats.find(key);
      // A figure the task system does not report counts as 0, so the set of series stays the same
      // once it has started.
      return it == stats.end() ? 0.0 : static_cast<double>(it->second);
    };
    w.Gauge("trel_hook_queue_length", "tasks waiting in each step's queue", {{"step", "1"}}, stat("step1_queue"));
    w.Gauge("trel_hook_queue_length", "", {{"step", "2"}}, stat("step2_queue"));
    w.Gauge("trel_hook_busy_workers", "workers inside a step now", {{"step", "1"}}, stat("busy_step1"));
    w.Gauge("trel_hook_busy_workers", "", {{"step", "2"}}, stat("busy_step2"));
    w.Gauge("trel_hook_rows_held_back", "step-one tasks held back by the build farm's load since start", {},
            stat("rate_limited"));
  }
  if (services.koji_load && services.koji_load->Made()) {
    for (const auto& [hub, load] : services.koji_load->Entries()) {
      w.Gauge("trel_hook_build_hub_load", "latest measured load of each build hub", {{"hub", hub}}, load);
    }
  }
  if (services.db) {
    const Db& db = *services.db;
    const size_t open = db.OpenCount();
    const size_t idle = db.IdleCount();
    // The two counts come from separate calls, so idle can be newer than open. With open 4 and
    // idle 5 the unsigned difference would wrap to a huge number; it is given as 0 instead.
    w.Gauge("trel_hook_db_connections", "database pool connections", {{"state", "in_use"}},
            static_cast<double>(open >= idle ? open - idle : 0));
    w.Gauge("trel_hook_db_connections", "", {{"state", "idle"}}, static_cast<double>(idle));
    w.Gauge("trel_hook_db_waiting", "callers waiting for a pool connection now", {},
            static_cast<double>(db.WaitingCount()));
    w.Gauge("trel_hook_db_waits", "times a caller had to wait for a pool connection since start", {},
            static_cast<double>(db.WaitsTotal()));
  }
  if (services.job_runs) {
    for (const auto& [name, job] : services.job_runs->Snapshot()) {
      // A job that has not run yet gets no series, as a 0 would read as a run in 1970.
      if (job.last_run) {
        w.Gauge("trel_hook_job_last_run_timestamp_seconds", "end of each scheduled job's latest run (Unix time)",
                {{"job", name}}, Seconds(*job.last_run));
      }
    }
  }
  return w.text();
}

}  // namespace

// The names must match those used where the figures are recorded, as in CountHttpRequest for the
// last two. Gauges are not listed here because ScrapeGauges gives their help text itself.
void DescribeServiceMetrics() {
  MetricsRegistry& m = Metrics();
  m.Describe("trel_hook_check_duration_seconds", "run time of each check run");
  m.Describe("trel_hook_check_verdicts_total", "verdicts written by check and result text");
  m.Describe("trel_hook_preparation_duration_seconds", "step-one preparation runs by package kind and outcome");
  m.Describe("trel_hook_http_requests_total", "answered HTTP requests by route and status");
  m.Describe("trel_hook_http_request_duration_seconds", "time from a request's headers to its answer");
}

void MetricsAnswer(Services& services, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  // The text format allows one group of lines per family, so a name must not be used both in the
  // registry and in ScrapeGauges.
  res.set_content(Metrics().Render() + ScrapeGauges(services), "text/plain; version=0.0.4; charset=utf-8");
}

std::string UnhealthyReason(Services& services, std::chrono::system_clock::time_point now) {
  if (!services.db) return "no database";
  if (Status ping = PingDb(*services.db); !ping) {
    LogPingFailure(ping.error().what());
    return kDatabaseUnreachable;
  }
  // Without a job table there are no runs to judge, and an answering database is enough to be
  // healthy.
  if (!services.job_runs) return "";
  const auto jobs = services.job_runs->Snapshot();
  for (const char* feeder : kFeeders) {
    const auto it = jobs.find(feeder);
    if (it == jobs.end() || !it->second.interval) continue;  // not scheduled here
    // With an interval of 10 s a feeder may be silent for 30 s: a last run 30 s ago still passes,
    // one 31 s ago does not.
    const auto allowed = std::chrono::duration_cast<std::chrono::system_clock::duration>(3 * *it->second.interval);
    // A feeder that has not run yet is measured from the start time, which gives a fresh process
    // three intervals before it counts as unhealthy.
    const auto since = it->second.last_run.value_or(services.job_runs->started());
    if (now - since > allowed) {
      return fmt::format("{} has not run for {} s (interval {} s)", feeder,
                         std::chrono::duration_cast<std::chrono::seconds>(now - since).count(),
                         std::chrono::duration<double>(*it->second.interval).count());
    }
  }
  return "";
}

void HealthAnswer(Services& services, const httplib::Request&, httplib::Response& res) {
  const std::string reason = UnhealthyReason(services, std::chrono::system_clock::now());
  nlohmann::ordered_json body;
  if (reason.empty()) {
    res.status = 200;
    body["status"] = "ok";
  } else {
    res.status = 503;
    body["status"] = "unhealthy";
    body["reason"] = reason;
  }
  // With the default handler dump throws on text that is not valid UTF-8; replace puts a
  // substitute character there, so the probe still gets its answer.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// The route label comes from a fixed list, so arbitrary request paths cannot create new series
// without bound. For example "/ui/app.js" counts as "/ui/", while "/ui" without the slash counts
// as "other".
void CountHttpRequest(const std::string& path, int status, std::chrono::nanoseconds latency) {
  static const char* const kRoutes[] = {"/hook/upload",   "/hook/query",    "/metrics", "/healthz",
                                        "/hook/overview", "/hook/failures", "/hook/workflow", "/ui/"};
  std::string route = "other";
  for (const char* r : kRoutes) {
    if (path == r) route = r;
  }
  // The web page's files count with the page.
  if (path.starts_with("/ui/")) route = "/ui/";
  Metrics().Count("trel_hook_http_requests_total", {{"route", route}, {"status", std::to_string(status)}});
  // The status is left out of the histogram's labels, which keeps one set of buckets per route.
  Metrics().Observe("trel_hook_http_request_duration_seconds", {{"route", route}},
                    std::chrono::duration<double>(latency).count());
}

}  // namespace trel
