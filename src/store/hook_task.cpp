#include "store/hook_task.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/logger.h"
#include "store/hook_task_columns.h"
#include "store/sql.h"

namespace trel {
namespace {

using Clock = HookTaskList::Clock;

constexpr const char* kReadFailed = "获取信息失败";

// The select list of a row: every column in field order; times as
// microseconds since the epoch (through timestamptz, so that a plain timestamp
// column is read in the connection's zone).
std::string SelectList(std::string_view p) {
  std::string out;
  for (const HookColumn& c : HookTaskColumns()) {
    if (!out.empty()) out += ", ";
    if (c.kind == HookColumn::Kind::kTime) {
      fmt::format_to(std::back_inserter(out), "(extract(epoch from {}{}::timestamptz) * 1000000)::int8", p, c.name);
    } else {
      fmt::format_to(std::back_inserter(out), "{}{}", p, c.name);
    }
  }
  return out;
}

Clock::time_point TimeOf(const pqxx::field& f) {
  if (f.is_null()) return {};
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(f.as<int64_t>())));
}

// A row read with SelectList.
HookTaskList ReadRow(const pqxx::row& r, pqxx::row::size_type first = 0) {
  HookTaskList row;
  pqxx::row::size_type i = first;
  for (const HookColumn& c : HookTaskColumns()) {
    const pqxx::field f = r[i++];
    switch (c.kind) {
      case HookColumn::Kind::kId:
        if (!f.is_null()) row.Id = f.as<int64_t>();
        break;
      case HookColumn::Kind::kText: row.*c.text = TextOf(f); break;
      case HookColumn::Kind::kInteger: row.*c.integer = IntOf(f); break;
      case HookColumn::Kind::kTime: row.*c.time = TimeOf(f); break;
    }
  }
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

// INSERT of every column but id, with its values bound; a zero time becomes
// the current time.
std::string InsertStatement(const HookTaskList& row, Params& values) {
  std::string names, placeholders;
  for (const HookColumn& c : HookTaskColumns()) {
    if (c.kind == HookColumn::Kind::kId) continue;
    if (!names.empty()) {
      names += ", ";
      placeholders += ", ";
    }
    names += c.name;
    switch (c.kind) {
      case HookColumn::Kind::kText: values.Add(row.*c.text); break;
      case HookColumn::Kind::kInteger: values.Add(row.*c.integer); break;
      case HookColumn::Kind::kTime: values.Add(TimeParam(row.*c.time)); break;
      case HookColumn::Kind::kId: break;
    }
    const size_t n = values.Size();
    placeholders += c.kind == HookColumn::Kind::kTime ? fmt::format("COALESCE(${}::timestamptz, NOW())", n)
                                                      : fmt::format("${}", n);
  }
  return fmt::format("INSERT INTO trel_hook_task_list ({}) VALUES ({}) RETURNING id", names, placeholders);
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
    SelectList("h."));

// The rows a group status write of step one may change: those still in a
// state preparation owns. A failed row is taken only without a verdict: step
// one's own failure leaves hook_result empty, a check's failed verdict never
// does.
constexpr const char* kOwnedByPreparation =
    "(status IN ('open', 'unzip') OR (status = 'failed' AND COALESCE(hook_result, '') = ''))";

// A row's update_time as whole microseconds since the epoch: the stamp of a
// step-two claim (numeric arithmetic, exact).
constexpr const char* kStampOfRow = "(extract(epoch from update_time::timestamptz) * 1000000)::int8";

constexpr const char* kTimedOut =
    "update_time < NOW() - INTERVAL '2 hours' AND status IN ('open', 'unzip', 'ready', 'running')";

// With several instances, step one's group writes change only the rows this
// instance claimed: " AND claimed_by = $n" (the id added to `values`), or
// nothing for a single instance.
std::string ClaimedByMe(Db& db, Params& values) {
  const Claimant me = db.claimant();
  if (!me.recorded()) return "";
  values.Add(me.id);
  return fmt::format(" AND claimed_by = ${}", values.Size());
}

// Rows no live instance but this one holds: this instance's own, those of
// instances whose heartbeat is older than the lease (or that have no entry),
// and those with no claimant. $a is this instance's id, $b the lease in
// seconds.
std::string NotHeldByAnotherLiveInstance(size_t a, size_t b) {
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM trel_hook_instance i WHERE i.id = trel_hook_task_list.claimed_by "
      "AND i.id <> ${} AND i.heartbeat_at >= NOW() - make_interval(secs => ${}::float8))",
      a, b);
}

// "a%b_c\" -> "a\%b\_c\\" for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::vector<int64_t>> SelectIdsByStatus(Db& db, const char* status, const char* label) {
  auto ids = RunSql(db, [&](Sql& sql) {
    return ReadIds(sql.Exec("SELECT id FROM trel_hook_task_list WHERE status = $1", std::string(status)));
  });
  if (!ids) TLOG_ERROR("{}", Plain(label, ids.error()));
  return ids;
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
    return ReadRows(sql.Exec(fmt::format("SELECT {} FROM trel_hook_task_list WHERE status = 'ready'", SelectList(""))));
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
    Params values;
    values.Add(std::string(status)).Add(xflow_id).Add(std::string(package_name));
    const std::string mine = ClaimedByMe(db, values);
    sql.Exec(fmt::format("UPDATE trel_hook_task_list SET status = $1, update_time = NOW() "
                         "WHERE xflow_id = $2 AND srpm_name = $3 AND {}{}",
                         kOwnedByPreparation, mine),
             values.Bind());
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateStatusByXflowId error,reason:", done.error()));
    return Fail(fmt::format("更新 {} 字段失败 ", status));
  }
  return Ok();
}

Status UpdateStatusByXflowIdAndBranch(Db& db, int64_t xflow_id, std::string_view status, std::string_view branch) {
  auto done = RunSql(db, [&](Sql& sql) {
    Params values;
    values.Add(std::string(status)).Add(xflow_id).Add(std::string(branch));
    const std::string mine = ClaimedByMe(db, values);
    sql.Exec(fmt::format("UPDATE trel_hook_task_list SET status = $1, update_time = NOW() "
                         "WHERE xflow_id = $2 AND branch = $3 AND {}{}",
                         kOwnedByPreparation, mine),
             values.Bind());
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateStatusByXflowIdAndBranch error,reason:", done.error()));
    return Fail(fmt::format("更新 {} 字段失败 ", status));
  }
  return Ok();
}

Status RecordRefusedPackage(Db& db, int64_t xflow_id, std::string_view package_name, std::string_view result,
                            std::string_view details) {
  auto done = RunSql(db, [&](Sql& sql) {
    Params values;
    values.Add(std::string(result)).Add(std::string(details)).Add(xflow_id).Add(std::string(package_name));
    const std::string mine = ClaimedByMe(db, values);
    sql.Exec(fmt::format("UPDATE trel_hook_task_list SET status = 'failed', hook_result = $1, hook_details = $2, "
                         "update_time = NOW() WHERE xflow_id = $3 AND srpm_name = $4 AND {}{}",
                         kOwnedByPreparation, mine),
             values.Bind());
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("RecordRefusedPackage error,reason:", done.error()));
    return Fail("更新 failed 字段失败 ");
  }
  return Ok();
}

Result<std::optional<RowClaim>> UpdateHookStatusRunning(Db& db, int64_t id) {
  // The primary key finds the row; the status condition makes the claim:
  // of two runs racing for one row exactly one changes it.
  const Claimant me = db.claimant();
  auto stamp = RunSql(db, [&](Sql& sql) -> std::optional<int64_t> {
    Params values;
    values.Add(id);
    std::string claimed_by;
    if (me.recorded()) {
      values.Add(me.id);
      claimed_by = ", claimed_by = $2";
    }
    pqxx::result r = sql.Exec(fmt::format("UPDATE trel_hook_task_list SET status = 'running'{}, update_time = NOW() "
                                          "WHERE id = $1 AND status = 'ready' RETURNING {}",
                                          claimed_by, kStampOfRow),
                              values.Bind());
    if (r.empty()) return std::nullopt;
    return r[0][0].as<int64_t>();
  });
  if (!stamp) {
    TLOG_ERROR("{}", Plain("UpdateHookStatusRunning error,reason:", stamp.error()));
    return Fail(stamp.error());
  }
  if (!*stamp) return std::optional<RowClaim>();
  return std::optional<RowClaim>(RowClaim{id, **stamp});
}

namespace {

Result<bool> ClaimGroup(Db& db, const char* key_column, int64_t xflow_id, std::string_view key, bool again) {
  const Claimant me = db.claimant();
  if (!me.recorded()) return Fail("rows are claimed by group only with several instances");
  auto claimed = RunSql(db, [&](Sql& sql) {
    // A first attempt takes only open rows. Trying again also takes back the
    // rows this instance's failed attempt left failed without a verdict.
    pqxx::result r = sql.Exec(
        fmt::format("UPDATE trel_hook_task_list SET status = 'unzip', claimed_by = $1, update_time = NOW() "
                    "WHERE xflow_id = $2 AND {} = $3 AND (status = 'open' OR ($4 AND claimed_by = $1 AND "
                    "(status = 'unzip' OR (status = 'failed' AND COALESCE(hook_result, '') = '')))) RETURNING id",
                    key_column),
        me.id, xflow_id, std::string(key), again);
    return !r.empty();
  });
  if (!claimed) TLOG_ERROR("{}", Plain("ClaimGroup error,reason:", claimed.error()));
  return claimed;
}

}  // namespace

Result<bool> ClaimPackageGroup(Db& db, int64_t xflow_id, std::string_view package_name, bool again) {
  return ClaimGroup(db, "srpm_name", xflow_id, package_name, again);
}

Result<bool> ClaimBranchGroup(Db& db, int64_t xflow_id, std::string_view branch, bool again) {
  return ClaimGroup(db, "branch", xflow_id, branch, again);
}

Result<bool> HasCutShortCount(Db& db) {
  return RunSql(db, [&](Sql& sql) {
    return sql
        .Exec("SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
              "AND table_name = 'trel_hook_task_list' AND column_name = 'cut_short')")[0][0]
        .as<bool>();
  });
}

namespace {

// A running row put back counts one more run cut short; at the second it
// ends failed / 执行失败 instead ($n is the details it ends with). `t`
// names the row.
constexpr const char* kSecondCutShort = "({0}status = 'running' AND COALESCE({0}cut_short, 0) >= 1)";

std::string CountingCutShort(const char* t, size_t details) {
  const std::string second = fmt::format(kSecondCutShort, t);
  return fmt::format(
      "cut_short = CASE WHEN {0}status = 'running' THEN COALESCE({0}cut_short, 0) + 1 ELSE {0}cut_short END, "
      "hook_result = CASE WHEN {1} THEN '执行失败' ELSE {0}hook_result END, "
      "hook_details = CASE WHEN {1} THEN ${2} ELSE {0}hook_details END, ",
      t, second, details);
}

void LogCutShortTwice(int64_t id, std::string_view hook_id) {
  TLOG_ERROR("row {} check {}: {}", id, LogSafe(hook_id), kCutShortTwice);
}

}  // namespace

Result<std::vector<int64_t>> CountRunsCutShort(Db& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<int64_t>();
  Result<bool> counted = HasCutShortCount(db);
  if (!counted || !*counted) {
    if (!counted) TLOG_ERROR("{}", Plain("CountRunsCutShort error,reason:", counted.error()));
    return std::vector<int64_t>();
  }
  auto ended = RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.Exec(
        fmt::format("UPDATE trel_hook_task_list SET {}status = CASE WHEN {} THEN 'failed' ELSE status END, "
                    "update_time = NOW() WHERE id = ANY($1::int8[]) AND status = 'running' "
                    "RETURNING id, hook_id, status",
                    CountingCutShort("", 2), fmt::format(kSecondCutShort, "")),
        IntArrayLiteral(ids), std::string(kCutShortTwice));
    std::vector<int64_t> out;
    for (const auto& row : r) {
      if (TextOf(row[2]) != kStatusFailed) continue;
      out.push_back(row[0].as<int64_t>());
      LogCutShortTwice(out.back(), TextOf(row[1]));
    }
    return out;
  });
  if (!ended) TLOG_ERROR("{}", Plain("CountRunsCutShort error,reason:", ended.error()));
  return ended;
}

Result<std::vector<TakenOverRow>> TakeOverUnfinishedRows(Db& db, TakeOverScope scope) {
  const Claimant me = db.claimant();
  if (!me.recorded()) return std::vector<TakenOverRow>();
  Result<bool> counted = HasCutShortCount(db);
  if (!counted) {
    TLOG_ERROR("{}", Plain("TakeOverUnfinishedRows error,reason:", counted.error()));
    return Fail(counted.error());
  }
  const std::string whose =
      scope == TakeOverScope::kDeadOnly ? "claimed_by IS NOT NULL AND claimed_by <> $1 AND " : "";
  const std::string counting = *counted ? CountingCutShort("t.", 3) : "";
  const std::string second_end =
      *counted ? fmt::format("WHEN {} THEN 'failed' ", fmt::format(kSecondCutShort, "t.")) : "";
  // The rows are picked and locked first, then changed: the old claimant is
  // returned, and of two instances taking over at once the second finds the
  // rows changed and leaves them.
  const std::string query = fmt::format(
      "WITH taken AS (SELECT id, claimed_by FROM trel_hook_task_list "
      "WHERE status IN ('running', 'unzip') AND {}{} FOR UPDATE) "
      "UPDATE trel_hook_task_list t SET {}status = CASE {}WHEN t.status = 'running' THEN 'ready' ELSE 'unzip' END, "
      "claimed_by = CASE t.status WHEN 'unzip' THEN $1 ELSE t.claimed_by END, update_time = NOW() "
      "FROM taken WHERE t.id = taken.id RETURNING COALESCE(taken.claimed_by, ''), {}",
      whose, NotHeldByAnotherLiveInstance(1, 2), counting, second_end, SelectList("t."));
  auto rows = RunSql(db, [&](Sql& sql) {
    pqxx::result r = *counted ? sql.Exec(query, me.id, static_cast<double>(me.lease.count()),
                                         std::string(kCutShortTwice))
                              : sql.Exec(query, me.id, static_cast<double>(me.lease.count()));
    std::vector<TakenOverRow> out;
    out.reserve(r.size());
    for (const auto& row : r) {
      TakenOverRow taken;
      taken.claimed_by = TextOf(row[0]);
      taken.row = ReadRow(row, 1);
      if (taken.row.Status == kStatusFailed) {
        LogCutShortTwice(taken.row.Id.value_or(0), taken.row.HookId);
        continue;
      }
      out.push_back(std::move(taken));
    }
    return out;
  });
  if (!rows) TLOG_ERROR("{}", Plain("TakeOverUnfinishedRows error,reason:", rows.error()));
  return rows;
}

namespace {

// "status=closed hook_result=通过" of a result map, for the line of a
// dropped late result.
std::string Summary(const std::vector<std::pair<std::string, std::string>>& set) {
  std::string out;
  for (const auto& [name, value] : set) {
    if (name != "status" && name != "hook_result") continue;
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  return out.empty() ? "no status or verdict" : out;
}

Status WriteResult(Db& db, int64_t id, RowClaim* claim, const HookResultMap& columns) {
  // Later entries win, as in a map; column names only from the known list.
  std::vector<std::pair<std::string, std::string>> set;
  for (const auto& [name, value] : columns) {
    if (WritableHookColumn(name) == nullptr) {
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
  for (const auto& [name, value] : set) {
    values.Add(value);
    fmt::format_to(std::back_inserter(query), "{} = ${}, ", name, values.Size());
  }
  values.Add(id);
  fmt::format_to(std::back_inserter(query), "update_time = NOW() WHERE id = ${} AND status = 'running'",
                 values.Size());
  if (claim) {
    values.Add(claim->stamp);
    fmt::format_to(std::back_inserter(query), " AND {} = ${}", kStampOfRow, values.Size());
  }
  fmt::format_to(std::back_inserter(query), " RETURNING status, {}", kStampOfRow);

  struct Written {
    bool landed = false;
    std::string status_now;  // after the write, or of the row that was left alone
    int64_t stamp = 0;
    bool row_exists = true;
  };
  auto done = RunSql(db, [&](Sql& sql) {
    Written w;
    pqxx::result r = sql.Exec(query, values.Bind());
    if (!r.empty()) {
      w.landed = true;
      w.status_now = TextOf(r[0][0]);
      w.stamp = r[0][1].as<int64_t>();
      return w;
    }
    pqxx::result now = sql.Exec("SELECT status FROM trel_hook_task_list WHERE id = $1", id);
    w.row_exists = !now.empty();
    if (w.row_exists) w.status_now = TextOf(now[0][0]);
    return w;
  });
  if (!done) {
    TLOG_ERROR("{}", Plain("UpdateHookResultByXflowId error,reason:", done.error()));
    return Fail(fmt::format("更新 {} 的hook结果失败", id));
  }
  if (done->landed) {
    if (claim && done->status_now == kStatusRunning) claim->stamp = done->stamp;
    return Ok();
  }
  if (done->row_exists) {
    TLOG_WARN("UpdateHookResultById: row {} is no longer running under this run (now {}): result dropped ({})", id,
              done->status_now.empty() ? "<null>" : done->status_now, Summary(set));
  }
  return Ok();
}

}  // namespace

Status UpdateHookResultById(Db& db, int64_t id, const HookResultMap& columns) {
  return WriteResult(db, id, nullptr, columns);
}

Status UpdateHookResultById(Db& db, RowClaim& claim, const HookResultMap& columns) {
  return WriteResult(db, claim.id, &claim, columns);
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

Result<std::vector<int64_t>> SelectRunningTask(Db& db) {
  return SelectIdsByStatus(db, kStatusRunning, "SelectRunningTask error,reason:");
}

Result<std::vector<int64_t>> SelectUnzipTask(Db& db) {
  return SelectIdsByStatus(db, kStatusUnzip, "SelectUnzipTask error,reason:");
}

Status UpdateStatusByIds(Db& db, const std::vector<int64_t>& ids, std::string_view status,
                         std::string_view from_status) {
  if (ids.empty()) return Ok();
  auto done = RunSql(db, [&](Sql& sql) {
    sql.Exec("UPDATE trel_hook_task_list SET status = $1, update_time = NOW() "
             "WHERE id = ANY($2::int8[]) AND status = $3",
             std::string(status), IntArrayLiteral(ids), std::string(from_status));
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
        fmt::format("SELECT {} FROM trel_hook_task_list WHERE xflow_id = $1 ORDER BY id", SelectList("")),
        std::string(xflow_id)));
  });
  if (!rows) {
    TLOG_ERROR("{}", Plain("GetHookById error,reason:", rows.error()));
    return Fail(rows.error());
  }
  return rows;
}

Result<int64_t> InsertHookTask(Db& db, const HookTaskList& row) {
  Params values;
  const std::string insert = InsertStatement(row, values);
  auto id = RunSql(db, [&](Sql& sql) { return sql.Exec(insert, values.Bind())[0][0].as<int64_t>(); });
  if (!id) TLOG_ERROR("{}", Line(id.error()));
  return id;
}

Result<std::string> GetStockTagBuildTask(Db& db, int64_t xflow_id, std::string_view srpm_name,
                                         std::string_view addr_part) {
  auto ids = RunSql(db, [&](Sql& sql) {
    return ReadIds(sql.Exec("SELECT id FROM trel_hook_task_list WHERE xflow_id = $1 AND srpm_name = $2 "
                            "AND hook_id = 'HookCompatibilityCheck'",
                            xflow_id, std::string(srpm_name)));
  });
  if (!ids) {
    TLOG_ERROR("{}", Plain("GetStockTagBuildTask error,reason:", ids.error()));
    return Fail(ids.error());
  }
  if (ids->size() < 2) return std::string();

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
