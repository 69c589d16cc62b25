#pragma once
// The licence service's job answer (upload and result query) and the summary
// the check writes into the row.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace trel {

struct LicenseResponseData {
  std::string job_id;
  std::string result_url;
  std::string result;  // "NotPass": the package does not pass
  std::string status;  // "success", "failed", anything else: still running
  std::string detail_url;
  std::string html_download_URL;
  std::string summary;  // a JSON text
  std::string time;
  std::string failed_reason;
};

struct LicenseResponse {
  int64_t code = 0;  // 0: success
  LicenseResponseData data;
  std::string msg;
};

// Unknown keys are ignored and null leaves a field empty; a value of another
// JSON type, or a body that is not JSON (or is beyond net/bounded_json.h's
// limits), fails.
Result<LicenseResponse> DecodeLicenseResponse(const std::string& body);

// The summary record, compact JSON with the keys info, repo_url, result_url:
// info is `summary` re-indented (two blanks, keys sorted), or "null" when it
// is not valid JSON, is beyond net/bounded_json.h's limits, or would
// re-indent to more than 4 MiB; '<', '>' and '&' are escaped.
std::string LicenseHookResult(const std::string& summary, const std::string& repo_url,
                              const std::string& result_url);

}  // namespace trel
