#pragma once
// GET /hook/workflow?id=X: every row of a workflow with its times, for the
// web page's workflow view, in the API's envelope. Unlike GET /hook/query
// (whose answer stays as it is), the workflow id goes out as text, each row
// carries its times and how long it ran or has been waiting or running, and
// the answer says whether the workflow has finished.

#include <string_view>

#include "api/http_fwd.h"

namespace trel {

struct Services;

// The most rows one answer carries ("truncated" says when there were more).
inline constexpr int kWorkflowRowLimit = 5000;

// A row still on its way to a verdict: open, unzip, ready, running, or
// failed without a verdict (step one retries it).
bool RowInProgress(std::string_view status, std::string_view hook_result);

void WorkflowAnswer(Services& services, const httplib::Request& req, httplib::Response& res);

}  // namespace trel
