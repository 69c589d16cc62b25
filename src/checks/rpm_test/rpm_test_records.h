#pragma once
// The install-test service's requests and answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace trel {

// The create request, keys in this order.
struct ParamKojiTaskCreate {
  std::string link_koji_task;  // the build's task page
  std::string tag;
};
std::string EncodeParamKojiTaskCreate(const ParamKojiTaskCreate& param);

// The answer envelope; code 0 or 200 means success.
struct ResBase {
  int64_t code = 0;
  std::string msg;
  std::string message;
  nlohmann::json data;  // any JSON value, null when absent

  // Decodes `data` into the target; the error names what did not fit.
  template <typename T>
  Status ShouldBind(T& target) const;
};

// A decoded envelope and the body it came from.
struct ResResp {
  ResBase base;
  std::string body;
};

struct RunResult {
  std::string reason;
  std::string result;  // "success": the step succeeded
  bool Succeeded() const { return result == "success"; }
};

struct BinResult {
  std::string bin_name;
  RunResult down, install, remove, upgrade;
  bool Succeeded() const;
};

struct RepoInfo {
  std::string arch;
  std::string repo_path;
  std::string repo_link;
  std::string depend_repo_url;
  std::string product_name;
  int64_t iso_id = 0;
};

struct TaskInfo {
  RepoInfo repo_info;
  int64_t tid = 0;
  std::string test_status;  // "已结束" once the test task has finished
  std::optional<std::vector<BinResult>> bin_results;  // nothing: the service sent null
  bool Succeeded() const;
  bool Finished() const { return test_status == "已结束"; }
};

// The state list; nothing when the service sent null.
using TaskInfoList = std::optional<std::vector<TaskInfo>>;

// The answer body as an envelope. A body that is not a JSON object (or is
// beyond net/bounded_json.h's limits), or a key of another JSON type than the
// envelope's, is an error.
Result<ResBase> DecodeResBase(const std::string& body);

// Decoding of the records: unknown keys ignored, null leaves a field empty,
// a value of another JSON type fails.
Status DecodeTaskInfoList(const nlohmann::json& data, TaskInfoList& out);

// The list as compact JSON with the records' keys in order and '<', '>', '&'
// escaped; "null" for a list the service sent as null.
std::string EncodeTaskInfoList(const TaskInfoList& list);

template <>
inline Status ResBase::ShouldBind(TaskInfoList& target) const {
  return DecodeTaskInfoList(data, target);
}

}  // namespace trel
