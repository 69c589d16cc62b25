#pragma once
// The two handlers behind the routes: POST /hook/upload and GET /hook/query.

#include <cstdint>
#include <optional>
#include <string>


#include "api/http_fwd.h"
#include "store/hook_task_brief.h"

namespace trel {

struct Services;

// One element of the query answer.
using HookBriefResult = HookTaskBrief;

// Appends the row as a JSON object: keys in the order id, xflow_id,
// xflow_type, status, hook_id, hook_result, hook_details, srpm_name; id null
// when absent; text as the JSON library writes it (bytes that are no UTF-8
// as U+FFFD).
void AppendJson(std::string& out, const HookBriefResult& brief);

// Stores the uploaded package in the hook directory of a new workflow id and
// writes one ready row per check named in "type"; answers the id.
void UploadHook(Services& services, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);

// Answers the brief view of every row of the workflow named by ?id=.
void QueryHook(Services& services, const httplib::Request& req, httplib::Response& res);

}  // namespace trel
