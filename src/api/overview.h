#pragma once
// The overview behind the web page (src/api/ui/), read-only JSON in the
// API's envelope:
//
//   GET /hook/overview           health, both steps' queues and busy workers,
//                                the database pool, rows held back, and for
//                                each check its verdicts of the last hour and
//                                day and its run time (median, 95th percentile)
//   GET /hook/failures?limit=N   the newest rows that did not pass (N: 1-100,
//                                default 20), newest first
//
// The figures that /metrics also shows are read from the same places (run
// times from the check-duration histogram of this process); the verdict
// counts come from the process's VerdictWindow (one statement over a
// partial index, whose cost does not grow with the day's verdicts), the list
// from one statement over another.
// Workflow ids go out as text: they exceed what a browser's numbers hold
// exactly.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_fwd.h"

namespace trel {

struct Services;
struct VerdictCount;

// The overview's kind of a verdict text: "passed" (通过), "failed_to_run"
// (执行失败), "timed_out" (超时, the time-out job's), and "not_passed" for
// every other verdict (未通过, 需要人工审核, 禁止合入, ...).
std::string_view VerdictKind(std::string_view hook_result);

// The overview's data. `verdicts` null leaves the counts null (their read
// failed).
nlohmann::ordered_json OverviewData(Services& services, const std::vector<VerdictCount>* verdicts);

void OverviewAnswer(Services& services, const httplib::Request& req, httplib::Response& res);
void RecentFailuresAnswer(Services& services, const httplib::Request& req, httplib::Response& res);

}  // namespace trel
