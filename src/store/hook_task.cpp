#include "store/hook_task.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/logger.h"
#include "store/sql.h"

namespace trel {
namespace {

using Clock = HookTaskList::Clock;

constexpr const char* kReadFailed = "获取信息失败";

// The columns of a row in field order; times as microseconds since the epoch
// (through timestamptz, so that a plain timestamp column is read in the
// connection's zone).
std::string HookColumns(std::string_view p) {
  return fmt::format(
      "{0}id, {0}task_id, {0}status, {0}xflow_type, {0}xflow_id, {0}hook_id, {0}hook_level, {0}hook_result, "
      "{0}hook_msg, {0}hook_details, {0}gerrit_info, {0}koji_addr, {0}tag, {0}tag_action, {0}tag_koji, "
      "{0}srpm_name, {0}product_id, {0}hash_method, {0}hash_value, {0}remark, {0}is_commerce, {0}branch, "
      "(extract(epoch from {0}create_time::timestamptz) * 1000000)::int8, "
      "(extract(epoch from {0}update_time::timestamptz) * 1000000)::int8",
      p);
}

Clock::time_point TimeOf(const pqxx::field& f) {
  if (f.is_null()) return {};
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(f.as<int64_t>())));
}

HookTaskList ReadRow(const pqxx::row& r) {
  HookTaskList row;
  if (!r[0].is_null()) row.Id = r[0].as<int64_t>();
  row.TaskId = TextOf(r[1]);
  row.Status = TextOf(r[2]);
  row.XflowType = TextOf(r[3]);
  row.XflowId = IntOf(r[4]);
  row.HookId = TextOf(r[5]);
  row.HookLevel = TextOf(r[6]);
  row.HookResult = TextOf(r[7]);
  row.HookMsg = TextOf(r[8]);
  row.HookDetails = TextOf(r[9]);
  row.GerritInfo = TextOf(r[10]);
  row.KojiAddr = TextOf(r[11]);
  row.Tag = TextOf(r[12]);
  row.TagAction = TextOf(r[13]);
  row.TagKoji = TextOf(r[14]);
  row.SrpmName = TextOf(r[15]);
  row.ProductId = IntOf(r[16]);
  row.HashMethod = TextOf(r[17]);
  row.HashValue = TextOf(r[18]);
  row.Remark = TextOf(r[19]);
  row.IsCommerce = TextOf(r[20]);
  row.Branch = TextOf(r[21]);
  row.CreatedAt = TimeOf(r[22]);
  row.UpdatedAt = TimeOf(r[23]);
  return row;
}

std::vector<HookTaskList> ReadRows(const pqxx::result& result) {
  std::vector<HookTaskList> rows;
  rows.reserve(result.size());
  for (const auto& r : result) rows.push_back(ReadRow(r));
  return rows;
}

std::vector<int64_t> ReadIds(const pqxx::result& result) {
  std::vector<int64_t> ids;
  ids.reserve(result.size());
  for (const auto& r : result) ids.push_back(r[0].as<int64_t>());
  return ids;
}

// A time for a timestamptz parameter, or NULL (std::nullopt) for a zero time.
std::optional<std::string> TimeParam(Clock::time_point t) {
  if (t == Clock::time_point{}) return std::nullopt;
  return FormatTimeRfc3339(t);
}

// The columns a result write may name.
constexpr std::array<std::string_view, 21> kWritableColumns = {
    "task_id",  "status",    "xflow_type", "xflow_id",  "hook_id",   "hook_level",  "hook_result",
    "hook_msg", "hook_details", "gerrit_info", "koji_addr", "tag",     "tag_action",  "tag_koji",
    "srpm_name", "product_id", "hash_method", "hash_value", "remark",  "is_commerce", "branch"};

bool IsWritableColumn(std::string_view name) {
  return std::find(kWritableColumns.begin(), kWritableColumns.end(), name) != kWritableColumns.end();
}

// The condition of the step-one feeder. A workflow counts as untouched when
// none of its rows has a status other than 'open'; NULL statuses do not
// count, exactly as COUNT(DISTINCT status) = 1 AND MAX(status) = 'open' over
// the workflow's rows ignores them (the outer row is 'open', so the count is
// at least one). Written this way the test touches only the rows of the
// workflows that have open rows, through the (xflow_id, ...) index, instead
// of grouping the whole table.
const std::string kOpenRowsQueryText = fmt::format(
    "SELECT DISTINCT ON (h.xflow_id, h.srpm_name, h.branch) {} "
    "FROM trel_hook_task_list h LEFT JOIN trel_xflow x ON h.xflow_id = x.id "
    "WHERE h.status = 'open' AND x.type = h.xflow_type "
    "AND NOT EXISTS (SELECT 1 FROM trel_hook_task_list o WHERE o.xflow_id = h.xflow_id AND o.status <> 'open') "
    "ORDER BY h.xflow_id, h.srpm_name, h.branch, h.create_time DESC",
    HookColumns("h."));

constexpr const char* kTimedOut =
    "update_time < NOW() - INTERVAL '2 hours' AND status IN ('open', 'unzip', 'ready', 'running')";

// "a%b_c\" -> "a\%b\_c\\" for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<int64_t> SelectIdsByStatus(Db& db, const char* status, const char* label) {
  auto ids = RunSql(db, [&](Sql& sql) {
    return ReadIds(sql.Exec("SELECT id FROM trel_hook_task_list WHERE status = $1", std::string(status)));
  });
  if (!ids) {
    TLOG_ERROR("{}", Plain(label, ids.error()));
    return {};
  }
  return *ids;
}

}  // namespace

const std::string& OpenRowsQuery() { return kOpenRowsQueryText; }

Result<std::vector<HookTaskList>> GetStatusIsOpen(Db& db) {
  auto rows = RunSql(db, [&](Sql& sql) { return ReadRows(sql.Exec(kOpenRowsQueryText)); });
  if (!rows) {
    TLOG_ERROR("{}", Plain("GetStatusIsOpen error,reason:", rows.error()));
    return Fail(kReadFailed);
  }
  return rows;
}

Result<std::vector<HookTaskList>> GetStatusIsReady(Db& db) {
  auto rows = RunSql(db, [&](Sql& sql) {
    return ReadRows(sql.Exec(fmt::format("SELECT {} FROM trel_hook_task_list WHERE status = 'ready'", HookColumns(""))));
  });
  if (!rows) {
    TLOG_ERROR("{}", Plain("GetStatusIsReady error,reason:", rows.error()));
    return Fail(kReadFailed);
  }
  return rows;
}

Status UpdateStatusByXflowIdAndPackageName(Db& db, int64_t xflow_id, std::string_view status,
                                           std::string_view package_name) {
  auto done = RunSql(db, [&](Sql& sql) {
    sql.Exec("UPDATE trel_hook_task_list SET status = $1, update_time = NOW() WHERE xflow_id = $2 AND srpm_name = $3",
             std::string(status), xflow_id, std::string(package_name));
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateStatusByXflowId error,reason:", done.error()));
    return Fail(fmt::format("更新 {} 字段失败 ", status));
  }
  return Ok();
}

Status UpdateStatusByXflowIdAndBranch(Db& db, int64_t xflow_id, std::string_view status, std::string_view branch) {
  auto done = RunSql(db, [&](Sql& sql) {
    sql.Exec("UPDATE trel_hook_task_list SET status = $1, update_time = NOW() WHERE xflow_id = $2 AND branch = $3",
             std::string(status), xflow_id, std::string(branch));
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateStatusByXflowIdAndBranch error,reason:", done.error()));
    return Fail(fmt::format("更新 {} 字段失败 ", status));
  }
  return Ok();
}

Status UpdateHookStatusRunning(Db& db, int64_t id) {
  auto done = RunSql(db, [&](Sql& sql) {
    sql.Exec("UPDATE trel_hook_task_list SET status = 'running', update_time = NOW() WHERE id = $1", id);
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateHookStatusRunning error,reason:", done.error()));
    return Fail(done.error());
  }
  return Ok();
}

Status UpdateHookResultById(Db& db, int64_t id, const HookResultMap& columns) {
  // Later entries win, as in a map; column names only from the known list.
  std::vector<std::pair<std::string, std::string>> set;
  for (const auto& [name, value] : columns) {
    if (!IsWritableColumn(name)) {
      TLOG_ERROR("{}", Plain("UpdateHookResultByXflowId error,reason:",
                             fmt::format("unknown column {} of trel_hook_task_list", name)));
      return Fail(fmt::format("更新 {} 的hook结果失败", id));
    }
    auto it = std::find_if(set.begin(), set.end(), [&](const auto& c) { return c.first == name; });
    if (it != set.end()) {
      it->second = value;
    } else {
      set.emplace_back(name, value);
    }
  }
  std::string query = "UPDATE trel_hook_task_list SET ";
  Params values;
  for (size_t i = 0; i < set.size(); ++i) {
    fmt::format_to(std::back_inserter(query), "{} = ${}, ", set[i].first, i + 1);
    values.Add(set[i].second);
  }
  fmt::format_to(std::back_inserter(query), "update_time = NOW() WHERE id = ${}", set.size() + 1);
  values.Add(id);
  auto done = RunSql(db, [&](Sql& sql) { sql.Exec(query, values.Bind()); });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateHookResultByXflowId error,reason:", done.error()));
    return Fail(fmt::format("更新 {} 的hook结果失败", id));
  }
  return Ok();
}

Result<std::vector<int64_t>> UpdateTimeOutHookTask(Db& db) {
  auto ids = RunSql(db, [&](Sql& sql) {
    return ReadIds(sql.Exec(fmt::format("SELECT id FROM trel_hook_task_list WHERE {}", kTimedOut)));
  });
  if (!ids) return Fail(ids.error());
  auto done = RunSql(db, [&](Sql& sql) {
    sql.Exec(fmt::format("UPDATE trel_hook_task_list SET status = 'canceled', hook_result = $1, hook_details = $2, "
                         "update_time = NOW() WHERE {}",
                         kTimedOut),
             std::string("超时"), std::string("执行超时，请联系管理员处理"));
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateTimeOutHookTask error,reason:", done.error()));
    return Fail(done.error());
  }
  return ids;
}

std::vector<int64_t> SelectRunningTask(Db& db) {
  return SelectIdsByStatus(db, kStatusRunning, "SelectRunningTask error,reason:");
}

std::vector<int64_t> SelectUnzipTask(Db& db) { return SelectIdsByStatus(db, kStatusUnzip, "SelectUnzipTask error,reason:"); }

Status UpdateStatusByIds(Db& db, const std::vector<int64_t>& ids, std::string_view status) {
  if (ids.empty()) return Ok();
  auto done = RunSql(db, [&](Sql& sql) {
    sql.Exec("UPDATE trel_hook_task_list SET status = $1, update_time = NOW() WHERE id = ANY($2::int8[])",
             std::string(status), IntArrayLiteral(ids));
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateStatusByIds error,reason:", done.error()));
    return Fail(done.error());
  }
  return Ok();
}

Result<std::vector<HookTaskList>> GetHookTaskListByXflowId(Db& db, std::string_view xflow_id) {
  // The number is passed as text: the database converts it (and refuses
  // anything that is not a number).
  auto rows = RunSql(db, [&](Sql& sql) {
    return ReadRows(sql.Exec(
        fmt::format("SELECT {} FROM trel_hook_task_list WHERE xflow_id = $1 ORDER BY id", HookColumns("")),
        std::string(xflow_id)));
  });
  if (!rows) {
    TLOG_ERROR("{}", Plain("GetHookById error,reason:", rows.error()));
    return Fail(rows.error());
  }
  return rows;
}

std::optional<int64_t> InsertHookTask(Db& db, const HookTaskList& row) {
  auto id = RunSql(db, [&](Sql& sql) {
    Params v;
    v.Add(row.TaskId);
    v.Add(row.Status);
    v.Add(row.XflowType);
    v.Add(row.XflowId);
    v.Add(row.HookId);
    v.Add(row.HookLevel);
    v.Add(row.HookResult);
    v.Add(row.HookMsg);
    v.Add(row.HookDetails);
    v.Add(row.GerritInfo);
    v.Add(row.KojiAddr);
    v.Add(row.Tag);
    v.Add(row.TagAction);
    v.Add(row.TagKoji);
    v.Add(row.SrpmName);
    v.Add(row.ProductId);
    v.Add(row.HashMethod);
    v.Add(row.HashValue);
    v.Add(row.Remark);
    v.Add(row.IsCommerce);
    v.Add(row.Branch);
    v.Add(TimeParam(row.CreatedAt));
    v.Add(TimeParam(row.UpdatedAt));
    return sql
        .Exec("INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_level, "
              "hook_result, hook_msg, hook_details, gerrit_info, koji_addr, tag, tag_action, tag_koji, srpm_name, "
              "product_id, hash_method, hash_value, remark, is_commerce, branch, create_time, update_time) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
              "$21, COALESCE($22::timestamptz, NOW()), COALESCE($23::timestamptz, NOW())) RETURNING id",
              v.Bind())[0][0]
        .as<int64_t>();
  });
  if (!id) {
    TLOG_ERROR("{}", Line(id.error()));
    return std::nullopt;
  }
  return *id;
}

Result<std::string> GetStockTagBuildTask(Db& db, int64_t xflow_id, std::string_view srpm_name,
                                         std::string_view addr_part) {
  auto ids = RunSql(db, [&](Sql& sql) {
    return ReadIds(sql.Exec("SELECT id FROM trel_hook_task_list WHERE xflow_id = $1 AND srpm_name = $2 "
                            "AND hook_id = 'HookCompatibilityCheck'",
                            xflow_id, std::string(srpm_name)));
  });
  if (!ids) TLOG_ERROR("{}", Plain("GetStockTagBuildTask error,reason:", ids.error()));
  if (!ids || ids->size() < 2) return std::string();

  auto addr = RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.Exec(
        "SELECT koji_addr FROM trel_hook_task_list WHERE xflow_id = $1 AND srpm_name = $2 "
        "AND hook_id = 'HookCompatibilityCheck' AND xflow_type = 'stock' AND koji_addr LIKE $3 ESCAPE '\\' "
        "ORDER BY id",
        xflow_id, std::string(srpm_name), "%" + EscapeLike(addr_part) + "%");
    return r.empty() ? std::string() : TextOf(r[r.size() - 1][0]);
  });
  if (!addr) {
    TLOG_ERROR("{}", Plain("GetStockTagBuildTask error,reason:", addr.error()));
    return Fail(addr.error());
  }
  return addr;
}

}  // namespace trel
