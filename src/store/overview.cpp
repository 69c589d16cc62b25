/*
 * Each read formats its SQL text, runs it through RunSql on a borrowed connection and copies the
 * rows into plain structs before the connection goes back. The three counting reads share one
 * verdict predicate and differ in how they cut time: trailing windows, numbered slots or explicit
 * ranges. The two row reads have the database render times as UTC text and work out ages, so the
 * service's own clock plays no part in them. A failure is logged under the function's name and
 * still returned to the caller.
 */
#include "store/overview.h"

#include <fmt/format.h>

#include "core/logger.h"
#include "store/sql.h"

namespace trel {
namespace {

// A row with a verdict; the exact predicate of the partial indexes.
constexpr const char* kHasVerdict = "status IN ('closed', 'failed', 'canceled') AND hook_result <> ''";

// A time column as ISO 8601 in UTC (through timestamptz, so that a plain
// timestamp column is read in the connection's zone).
std::string Iso(std::string_view column) {
  // The inner double quotes make T and Z literal in to_char. With the connection's zone at +08, a
  // plain 2024-05-01 08:00:00 becomes 2024-05-01T00:00:00Z. The column name is pasted into the SQL
  // as it stands, so pass only literals.
  return fmt::format("coalesce(to_char({}::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')",
                     column);
}

// A NULL time makes the whole subtraction NULL, which as<double>() would refuse by throwing.
double SecondsOf(const pqxx::field& f) { return f.is_null() ? 0.0 : f.as<double>(); }

}  // namespace

// With now = 100000 the day starts at 13600 and the hour at 96400, so a row at 95000 adds to
// last_day only. A check without verdicts in the day has no entry.
Result<std::vector<VerdictCount>> GetVerdictCountsOfLastDay(Db& db, double now) {
  // The ::float8 casts matter: in `$1 - 3600` the server would otherwise take $1 for an integer
  // and refuse a fractional time.
  const std::string query = fmt::format(
      "SELECT hook_id, hook_result, "
      "count(*) FILTER (WHERE update_time >= to_timestamp($1::float8 - 3600)), count(*) "
      "FROM trel_hook_task_list WHERE {} AND update_time >= to_timestamp($1::float8 - 86400) "
      "AND update_time <= to_timestamp($1::float8) "
      "GROUP BY hook_id, hook_result ORDER BY hook_id, hook_result",
      kHasVerdict);
  // A field that fails to convert throws inside the lambda, so RunSql turns it into an error just
  // like a failed statement.
  auto counts = RunSql(db, [&](Sql& sql) {
    std::vector<VerdictCount> out;
    for (const auto& r : sql.Exec(query, now)) out.push_back(VerdictCount{TextOf(r[0]), TextOf(r[1]), IntOf(r[2]), IntOf(r[3])});
    return out;
  });
  if (!counts) TLOG_ERROR("GetVerdictCountsOfLastDay error,reason:{}", counts.error().what());
  return counts;
}

// With 300-second slots, first = 10 and end = 12 read times from 3000 up to but not including
// 3600, and a row at 3299.5 falls in slot 10. Slots without verdicts are absent rather than 0, and
// the rows come in no fixed order.
Result<std::vector<SlotCount>> GetVerdictCountsBySlot(Db& db, int64_t first, int64_t end, int slot_seconds) {
  const std::string query = fmt::format(
      "SELECT floor(extract(epoch from update_time::timestamptz) / $3)::int8, hook_id, hook_result, count(*) "
      "FROM trel_hook_task_list WHERE {} AND update_time >= to_timestamp($1::int8 * $3) "
      "AND update_time < to_timestamp($2::int8 * $3) GROUP BY 1, 2, 3",
      kHasVerdict);
  auto counts = RunSql(db, [&](Sql& sql) {
    std::vector<SlotCount> out;
    for (const auto& r : sql.Exec(query, first, end, slot_seconds)) {
      out.push_back(SlotCount{IntOf(r[0]), TextOf(r[1]), TextOf(r[2]), IntOf(r[3])});
    }
    return out;
  });
  if (!counts) TLOG_ERROR("GetVerdictCountsBySlot error,reason:{}", counts.error().what());
  return counts;
}

// Suppose the ranges are 13600-13800, 96400-96600 and 99900-100000. A row at 13700 counts for
// last_day only, one at 96500 for last_hour only, and one at 99950 for both. Each FILTER tests few
// bounds and leaves the rest to the WHERE, so the ranges must lie in this order in time.
Result<std::vector<VerdictCount>> GetVerdictCountsInRanges(Db& db, const VerdictRanges& ranges) {
  const std::string query = fmt::format(
      "SELECT hook_id, hook_result, "
      "count(*) FILTER (WHERE update_time >= to_timestamp($3::float8)), "
      "count(*) FILTER (WHERE update_time < to_timestamp($2::float8) OR update_time >= to_timestamp($5::float8)) "
      "FROM trel_hook_task_list WHERE {} AND ("
      "(update_time >= to_timestamp($1::float8) AND update_time < to_timestamp($2::float8)) OR "
      "(update_time >= to_timestamp($3::float8) AND update_time < to_timestamp($4::float8)) OR "
      "(update_time >= to_timestamp($5::float8) AND update_time <= to_timestamp($6::float8))) "
      "GROUP BY hook_id, hook_result",
      kHasVerdict);
  auto counts = RunSql(db, [&](Sql& sql) {
    std::vector<VerdictCount> out;
    for (const auto& r : sql.Exec(query, ranges.day_start, ranges.day_edge, ranges.hour_start, ranges.hour_edge,
                                  ranges.recent, ranges.now)) {
      out.push_back(VerdictCount{TextOf(r[0]), TextOf(r[1]), IntOf(r[2]), IntOf(r[3])});
    }
    return out;
  });
  if (!counts) TLOG_ERROR("GetVerdictCountsInRanges error,reason:{}", counts.error().what());
  return counts;
}

// The server cuts hook_details, and left() counts characters rather than bytes, so multi-byte text
// is not split. Rows written at the same moment are ordered by id to keep the list stable.
Result<std::vector<NotPassedRow>> GetRecentNotPassedRows(Db& db, int limit) {
  const std::string query = fmt::format(
      "SELECT id, xflow_id, xflow_type, srpm_name, hook_id, status, hook_result, left(hook_details, {}), {}, "
      "extract(epoch from NOW() - update_time::timestamptz)::float8 "
      "FROM trel_hook_task_list WHERE {} AND hook_result <> '通过' "
      "ORDER BY update_time DESC, id DESC LIMIT $1",
      kDetailsHeadChars, Iso("update_time"), kHasVerdict);
  auto rows = RunSql(db, [&](Sql& sql) {
    std::vector<NotPassedRow> out;
    for (const auto& r : sql.Exec(query, limit)) {
      out.push_back(NotPassedRow{IntOf(r[0]), IntOf(r[1]), TextOf(r[2]), TextOf(r[3]), TextOf(r[4]), TextOf(r[5]),
                                 TextOf(r[6]), TextOf(r[7]), TextOf(r[8]), SecondsOf(r[9])});
    }
    return out;
  });
  if (!rows) TLOG_ERROR("GetRecentNotPassedRows error,reason:{}", rows.error().what());
  return rows;
}

// At 10:05 a waiting row created at 10:00 shows 300 seconds, a running row claimed at 10:04 shows
// 60, and a closed row created at 10:00 and last written at 10:03 shows 180. An unknown workflow
// gives an empty list, and `limit` drops the highest ids.
Result<std::vector<WorkflowRow>> GetWorkflowRows(Db& db, int64_t xflow_id, int limit) {
  const std::string query = fmt::format(
      "SELECT id, xflow_type, srpm_name, hook_id, status, hook_result, hook_details, {}, {}, "
      "extract(epoch from CASE WHEN status = 'running' THEN NOW() - update_time::timestamptz "
      "WHEN status IN ('open', 'unzip', 'ready') THEN NOW() - create_time::timestamptz "
      "ELSE update_time::timestamptz - create_time::timestamptz END)::float8 "
      "FROM trel_hook_task_list WHERE xflow_id = $1 ORDER BY id LIMIT $2",
      Iso("create_time"), Iso("update_time"));
  auto rows = RunSql(db, [&](Sql& sql) {
    std::vector<WorkflowRow> out;
    for (const auto& r : sql.Exec(query, xflow_id, limit)) {
      out.push_back(WorkflowRow{IntOf(r[0]), TextOf(r[1]), TextOf(r[2]), TextOf(r[3]), TextOf(r[4]), TextOf(r[5]),
                                TextOf(r[6]), TextOf(r[7]), TextOf(r[8]), SecondsOf(r[9])});
    }
    return out;
  });
  if (!rows) TLOG_ERROR("GetWorkflowRows error,reason:{}", rows.error().what());
  return rows;
}

}  // namespace trel
