/*
 * Decodes the service's JSON status answer into a QueryBody with strict types. parseTaskResult
 * walks the top level and hands nested objects to one Decoder, whose methods fill the fields they
 * are given and note a type mismatch instead of stopping. The Decoder keeps a single error for the
 * whole document, and parseTaskResult looks at it after the last field. A caller therefore gets
 * either a fully decoded body or an error, never a half-filled one.
 */
#include "checks/compatibility/compatibility_records.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/bounded_json.h"

namespace trel {
namespace {

using nlohmann::json;

// Absent and null keys leave the target at the value it already had, so the defaults of the record
// types show through. Since a mismatch does not stop the walk, the output may be partly filled and
// must be dropped when error() is not empty.
class Decoder {
 public:
  // Text field: a string or null.
  void Text(const json& obj, const char* key, std::string& out, std::string_view path) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(*v, path, key, "string");
    }
  }
  void Bool(const json& obj, const char* key, bool& out, std::string_view path) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(*v, path, key, "bool");
    }
  }
  void Int(const json& obj, const char* key, int64_t& out, std::string_view path) {
    const json* v = Find(obj, key);
    if (!v) return;
    // is_number_integer is also true for unsigned values, so those are checked against the int64_t
    // maximum before the conversion: 9223372036854775807 is taken, 9223372036854775808 is a
    // mismatch. A number written as 5.0 is a float and is refused too.
    if (v->is_number_integer() &&
        (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))) {
      out = v->get<int64_t>();
    } else {
      Mismatch(*v, path, key, "int");
    }
  }
  void TextList(const json& obj, const char* key, std::vector<std::string>& out, std::string_view path) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(*v, path, key, "[]string");
    for (const json& e : *v) {
      if (e.is_null()) {
        // A null element becomes an empty string rather than being dropped, so the positions in
        // the list stay as they were sent.
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return Mismatch(e, path, key, "string");
      }
    }
  }
  // Nested object: an object or null; anything else is a mismatch.
  const json* Object(const json& obj, const char* key, std::string_view path, const char* type) {
    const json* v = Find(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      Mismatch(*v, path, key, type);
      return nullptr;
    }
    return v;
  }

  void Report(const json& obj, ReportBody& r) {
    constexpr std::string_view p = "data.report";
    Text(obj, "arch", r.arch, p);
    Text(obj, "compatible_result_code", r.compatible_result_code, p);
    Text(obj, "compatible_result_message", r.compatible_result_message, p);
    Text(obj, "created_at", r.created_at, p);
    Text(obj, "html_report", r.html_report, p);
    Int(obj, "id", r.id, p);
    Text(obj, "json_report", r.json_report, p);
    Text(obj, "tag", r.tag, p);
    Text(obj, "task_id", r.task_id, p);
    TextList(obj, "effect_lists", r.effect_lists, p);
  }

  void Data(const json& obj, DataBody& d) {
    constexpr std::string_view p = "data";
    Text(obj, "arch", d.arch, p);
    Bool(obj, "clear_pkg", d.clear_pkg, p);
    Text(obj, "compare_pkg", d.compare_pkg, p);
    Text(obj, "created_at", d.created_at, p);
    Text(obj, "fail_code", d.fail_code, p);
    Text(obj, "fail_reason", d.fail_reason, p);
    Text(obj, "id", d.id, p);
    Text(obj, "koji_task_url", d.koji_task_url, p);
    Text(obj, "name", d.name, p);
    Text(obj, "state", d.state, p);
    Text(obj, "updated_at", d.updated_at, p);
    // orig_repo, tag, target_repo and type take any JSON value.
    const json* list = Find(obj, "report");
    if (!list) return;
    if (!list->is_array()) return Mismatch(*list, p, "report", "[]reportBody");
    for (const json& e : *list) {
      // A null element still adds a report with default fields, so the count matches the array. An
      // element of another type ends the loop.
      ReportBody r;
      if (e.is_object()) {
        Report(e, r);
      } else if (!e.is_null()) {
        return Mismatch(e, p, "report", "reportBody");
      }
      d.report.push_back(std::move(r));
    }
  }

  const std::string& error() const { return error_; }

 private:
  // The value under `key`, or nothing when it is absent or null.
  static const json* Find(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static const char* Kind(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  }
  void Mismatch(const json& v, std::string_view path, const char* key, const char* type) {
    // The first mismatch wins. Which one is first follows the order of the decoding calls, not the
    // order of keys in the body: a bad "code" is reported before a bad "msg" wherever they stand.
    if (!error_.empty()) return;
    const std::string field = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
    // Example: a report whose id is "7" in quotes gives "json: cannot unmarshal string into field
    // data.report.id of type int". At the top level the path is empty and the field is the bare
    // key.
    error_ = fmt::format("json: cannot unmarshal {} into field {} of type {}", Kind(v), field, type);
  }

  std::string error_;
};

}  // namespace

Result<QueryBody> parseTaskResult(const std::string& body) {
  Result<json> parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  const json& doc = *parsed;
  QueryBody out;
  // A body that is just null counts as an answer with every field at its default, not as an error.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a status answer", doc.type_name()));
  Decoder d;
  d.Int(doc, "code", out.code, "");
  if (const json* data = d.Object(doc, "data", "", "dataBody")) d.Data(*data, out.data);
  d.Text(doc, "msg", out.msg, "");
  if (!d.error().empty()) return Fail(d.error());
  return out;
}

}  // namespace trel
