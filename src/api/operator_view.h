#pragma once
// What an operator reads: GET /metrics (the Prometheus text format) and
// GET /healthz.

#include <chrono>
#include <string>

#include "api/http_fwd.h"

namespace trel {

struct Services;

// Gives the service's counter and histogram families their help texts.
void DescribeServiceMetrics();

// Counters and histograms of checks, preparation and HTTP requests, and the
// gauges read at scrape time: queues, busy workers, rows held back and the
// load per hub, the database pool, the scheduled jobs' last runs. No
// database statement is run.
void MetricsAnswer(Services& services, const httplib::Request& req, httplib::Response& res);

// 200 {"status":"ok"} when the database answers and each feeder job
// (HookUnzipTask, HookDeliverTask) has run within three of its intervals;
// otherwise 503 {"status":"unhealthy","reason":"..."}. A database that
// does not answer is "database unreachable" there; its error (which names
// the server) goes to the log only.
void HealthAnswer(Services& services, const httplib::Request& req, httplib::Response& res);

// The reason the service is unhealthy at `now`, or "" when it is healthy.
std::string UnhealthyReason(Services& services, std::chrono::system_clock::time_point now);

// The HTTP figures of one answered request; paths other than the service's
// routes count as "other".
void CountHttpRequest(const std::string& path, int status, std::chrono::nanoseconds latency);

}  // namespace trel
