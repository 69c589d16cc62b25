#pragma once
// The compatibility service's task records and the strict decoding of its
// status answer. Keys not listed are ignored; a listed key holding null keeps
// the empty value; a listed key holding a value of another JSON type makes the
// whole answer undecodable (the error names the key and the types).

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

// One per-architecture report of a finished task.
struct ReportBody {
  std::string arch;
  std::string compatible_result_code;
  std::string compatible_result_message;
  std::string created_at;
  std::string html_report;  // file name of the HTML report on the service
  int64_t id = 0;
  std::string json_report;
  std::string tag;
  std::string task_id;
  std::vector<std::string> effect_lists;  // packages affected
};

struct DataBody {
  std::string arch;
  bool clear_pkg = false;
  std::string compare_pkg;
  std::string created_at;
  std::string fail_code;
  std::string fail_reason;
  std::string id;
  std::string koji_task_url;
  std::string name;
  std::string state;  // "success", "fail", anything else: running
  std::string updated_at;
  std::vector<ReportBody> report;
};

struct QueryBody {
  int64_t code = 0;
  DataBody data;
  std::string msg;
};

// Decodes a status answer (within net/bounded_json.h's limits); the error
// text is the decoder's.
Result<QueryBody> parseTaskResult(const std::string& body);

}  // namespace trel
