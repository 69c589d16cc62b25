/*
 * Converts between the licence service's JSON and the values the check works with. Decoding is
 * lenient about what is absent and strict about types: a missing or null member keeps its default,
 * while a member of the wrong type rejects the whole answer. In the other direction, the summary
 * and the two addresses are put together as one JSON record for the row. A summary that cannot be
 * used never makes that fail; its place is taken by the text "null".
 */
#include "checks/license/license_response.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/json_html_escape.h"
#include "net/json_member.h"
#include "core/logger.h"
#include "net/bounded_json.h"

namespace trel {
namespace {

using nlohmann::json;

// Largest re-indented summary written into a row: indenting multiplies a
// deeply nested summary many times over.
constexpr size_t kMaxSummaryInfoBytes = size_t{4} << 20;

// Leaves out untouched for an absent or null member, so the caller's default survives; the error
// names the key.
Status Text(const json& object, const std::string& key, std::string& out) {
  const json* v = JsonMember(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("{} is not a string", key));
  out = v->get<std::string>();
  return {};
}

}  // namespace

Result<LicenseResponse> DecodeLicenseResponse(const std::string& body) {
  LicenseResponse out;
  Result<json> parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  const json& doc = *parsed;
  // A body of just null is accepted and gives a response with all defaults.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("answer is not an object");
  if (const json* code = JsonMember(doc, "code"); code && !code->is_null()) {
    // The JSON type counts, not the value: 200 is accepted, 200.0 is a floating-point number and
    // is rejected.
    if (!code->is_number_integer()) return Fail("code is not an integer");
    // The parser keeps non-negative integers as unsigned. 9223372036854775808, one above the
    // largest int64_t, would turn negative in the conversion below.
    if (code->is_number_unsigned() && code->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail("code out of range");
    }
    out.code = code->get<int64_t>();
  }
  if (Status s = Text(doc, "msg", out.msg); !s) return Fail(s.error());
  if (const json* data = JsonMember(doc, "data"); data && !data->is_null()) {
    if (!data->is_object()) return Fail("data is not an object");
    LicenseResponseData& d = out.data;
    // The first pair is spelled out so that the element type of the list can be deduced; the
    // others convert to it. Decoding stops at the first member that is not a string.
    for (auto [key, field] : {std::pair{"job_id", &d.job_id}, {"result_url", &d.result_url}, {"result", &d.result},
                              {"status", &d.status}, {"detail_url", &d.detail_url},
                              {"html_download_URL", &d.html_download_URL}, {"summary", &d.summary},
                              {"time", &d.time}, {"failed_reason", &d.failed_reason}}) {
      if (Status s = Text(*data, key, *field); !s) return Fail(s.error());
    }
  }
  return out;
}

std::string LicenseHookResult(const std::string& summary, const std::string& repo_url,
                              const std::string& result_url) {
  std::string info = "null";
  if (Result<json> parsed = ParseJson(summary)) {
    // The indented summary is stored as a string, not as a nested object: {"a":1} becomes a text
    // of three lines, whose quotes and line feeds are escaped again by the dump below.
    if (Result<std::string> indented = DumpIndented(*parsed, 2, kMaxSummaryInfoBytes)) {
      info = std::move(*indented);
    } else {
      TLOG_WARN("{}", Plain("licence summary left out:", indented.error()));
    }
  }
  nlohmann::ordered_json record;
  record["info"] = info;
  record["repo_url"] = repo_url;
  record["result_url"] = result_url;
  // The -1 puts the record on one line. With the replace handler, bytes that are not valid UTF-8
  // become the replacement character; the default handler would throw.
  return EscapeJsonHtml(record.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace trel
