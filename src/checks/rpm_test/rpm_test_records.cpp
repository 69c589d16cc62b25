/*
 * Converts between the install-test service's JSON and the record structs, in both directions. An
 * answer is decoded in two stages: DecodeResBase reads the envelope and leaves its data member as
 * raw JSON, and DecodeTaskInfoList later turns that value into tasks with their repository and
 * per-package results. The field helpers return a Status that each level passes up, so the first
 * misfit ends the whole decoding. The encoders build ordered_json, where keys come out in the
 * order they were assigned.
 */
#include "checks/rpm_test/rpm_test_records.h"

#include <fmt/format.h>

#include "net/json_html_escape.h"
#include "net/json_member.h"
#include "net/bounded_json.h"

namespace trel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An absent or null member is a success that leaves `out` at its default, so a caller cannot tell
// a missing key from an empty text.
Status Text(const json& object, const char* key, std::string& out) {
  const json* v = JsonMember(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("json: {} is not a string", key));
  out = v->get<std::string>();
  return {};
}

Status Integer(const json& object, const char* key, int64_t& out) {
  const json* v = JsonMember(object, key);
  if (!v || v->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 counts as an
  // integer and would turn negative in int64_t; the range check refuses it. A number written as
  // 200.0 is a float and is refused too.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return Fail(fmt::format("json: {} is not an integer", key));
  }
  out = v->get<int64_t>();
  return {};
}

// The member as an object to read, or nothing when absent or null.
Result<const json*> Object(const json& object, const char* key) {
  const json* v = JsonMember(object, key);
  // A null pointer inside a successful Result: callers test the Result first and the pointer
  // second.
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return Fail(fmt::format("json: {} is not an object", key));
  return v;
}

// Leaves the enclosing function with the failed Status. The name s_ is scoped to the `if`, so
// several uses in one block do not clash.
#define TREL_TRY(expr)                   \
  if (Status s_ = (expr); !s_) return s_

// A missing step keeps an empty result, which RunResult::Succeeded() counts as not succeeded.
Status DecodeRun(const json& object, const char* key, RunResult& out) {
  Result<const json*> v = Object(object, key);
  if (!v) return Fail(v.error());
  if (!*v) return {};
  TREL_TRY(Text(**v, "reason", out.reason));
  return Text(**v, "result", out.result);
}

Status DecodeBin(const json& v, BinResult& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("json: a bin result is not an object");
  TREL_TRY(Text(v, "bin_name", out.bin_name));
  TREL_TRY(DecodeRun(v, "down", out.down));
  TREL_TRY(DecodeRun(v, "install", out.install));
  TREL_TRY(DecodeRun(v, "remove", out.remove));
  return DecodeRun(v, "upgrade", out.upgrade);
}

// A null element still becomes a task in the list, with tid 0 and an empty test_status, so it does
// not count as finished.
Status DecodeTask(const json& v, TaskInfo& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("json: a task is not an object");
  Result<const json*> repo = Object(v, "repo_info");
  if (!repo) return Fail(repo.error());
  if (*repo) {
    RepoInfo& r = out.repo_info;
    TREL_TRY(Text(**repo, "arch", r.arch));
    TREL_TRY(Text(**repo, "repo_path", r.repo_path));
    TREL_TRY(Text(**repo, "repo_link", r.repo_link));
    TREL_TRY(Text(**repo, "depend_repo_url", r.depend_repo_url));
    TREL_TRY(Text(**repo, "product_name", r.product_name));
    TREL_TRY(Integer(**repo, "iso_id", r.iso_id));
  }
  TREL_TRY(Integer(v, "tid", out.tid));
  TREL_TRY(Text(v, "test_status", out.test_status));
  if (const json* bins = JsonMember(v, "bin_results"); bins && !bins->is_null()) {
    if (!bins->is_array()) return Fail("json: bin_results is not a list");
    // Created before the loop so that [] gives a present but empty list; only null or a missing
    // key leaves it without a value, and TaskJson writes the two differently.
    out.bin_results.emplace();
    for (const json& b : *bins) {
      BinResult bin;
      TREL_TRY(DecodeBin(b, bin));
      out.bin_results->push_back(std::move(bin));
    }
  }
  return {};
}

ordered_json RunJson(const RunResult& r) {
  ordered_json j;
  j["reason"] = r.reason;
  j["result"] = r.result;
  return j;
}

ordered_json TaskJson(const TaskInfo& t) {
  ordered_json repo;
  repo["arch"] = t.repo_info.arch;
  repo["repo_path"] = t.repo_info.repo_path;
  repo["repo_link"] = t.repo_info.repo_link;
  repo["depend_repo_url"] = t.repo_info.depend_repo_url;
  repo["product_name"] = t.repo_info.product_name;
  repo["iso_id"] = t.repo_info.iso_id;
  ordered_json j;
  j["repo_info"] = std::move(repo);
  j["tid"] = t.tid;
  j["test_status"] = t.test_status;
  if (t.bin_results) {
    j["bin_results"] = ordered_json::array();
    for (const BinResult& b : *t.bin_results) {
      ordered_json bin;
      bin["bin_name"] = b.bin_name;
      bin["down"] = RunJson(b.down);
      bin["install"] = RunJson(b.install);
      bin["remove"] = RunJson(b.remove);
      bin["upgrade"] = RunJson(b.upgrade);
      j["bin_results"].push_back(std::move(bin));
    }
  } else {
    j["bin_results"] = nullptr;
  }
  return j;
}

}  // namespace

std::string EncodeParamKojiTaskCreate(const ParamKojiTaskCreate& param) {
  ordered_json j;
  j["link_koji_task"] = param.link_koji_task;
  j["tag"] = param.tag;
  // With the `replace` handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw.
  return EscapeJsonHtml(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool BinResult::Succeeded() const {
  return down.Succeeded() && install.Succeeded() && remove.Succeeded() && upgrade.Succeeded();
}

// Without bin results, or with an empty list, this is true, and test_status plays no part. A task
// that is still running can therefore report success, so Finished() has to be asked as well.
bool TaskInfo::Succeeded() const {
  if (!bin_results) return true;
  for (const BinResult& b : *bin_results) {
    if (!b.Succeeded()) return false;
  }
  return true;
}

Result<ResBase> DecodeResBase(const std::string& body) {
  Result<json> doc = ParseJson(body);
  // Only the size limit keeps its own message; other parse errors read the same as a body that is
  // valid JSON but not an object.
  if (!doc && doc.error().Is(ErrorKind::kTooLarge)) return Fail("invalid answer: " + doc.error().what());
  if (!doc || !doc->is_object()) return Fail("invalid answer: not a JSON object");
  ResBase out;
  // An absent code stays 0, so the body {} decodes as a successful envelope with null data.
  if (Status s = Integer(*doc, "code", out.code); !s) return Fail(s.error());
  if (Status s = Text(*doc, "msg", out.msg); !s) return Fail(s.error());
  if (Status s = Text(*doc, "message", out.message); !s) return Fail(s.error());
  // Moved, not copied (the member belongs to our own, non-const tree).
  if (const json* data = JsonMember(*doc, "data")) out.data = std::move(*const_cast<json*>(data));
  return out;
}

Status DecodeTaskInfoList(const nlohmann::json& data, TaskInfoList& out) {
  out.reset();
  if (data.is_null()) return {};
  if (!data.is_array()) return Fail("json: data is not a list of tasks");
  // Filled apart from `out`, which was reset above: when the third of five tasks fails to decode,
  // the caller gets no list instead of the first two tasks.
  std::vector<TaskInfo> list;
  for (const json& v : data) {
    TaskInfo task;
    if (Status s = DecodeTask(v, task); !s) return s;
    list.push_back(std::move(task));
  }
  out = std::move(list);
  return {};
}

std::string EncodeTaskInfoList(const TaskInfoList& list) {
  if (!list) return "null";
  ordered_json j = ordered_json::array();
  for (const TaskInfo& t : *list) j.push_back(TaskJson(t));
  return EscapeJsonHtml(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace trel
