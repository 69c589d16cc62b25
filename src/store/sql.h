#pragma once
// What the query files share: running statements on a borrowed connection,
// turning database failures into Error, and reading nullable columns.
//
//   Result<int64_t> n = RunSql(db, [&](Sql& sql) {
//     return sql.Exec("SELECT count(*) FROM t WHERE a = $1", a)[0][0].as<int64_t>();
//   });
//
// A failed statement is printed to standard output with its duration, as the
// database layer always reports failed statements; successful ones are not.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/error.h"
#include "store/db.h"

namespace trel {

// A database failure as text: "ERROR: <message> (SQLSTATE <code>)" for a
// failed statement, libpq's first line for a lost connection.
Error DbError(const std::exception& e);

// The failure of a single-row read that found no row.
inline constexpr const char* kRecordNotFound = "record not found";

// Prints "<date time> <file>:<line> <error>\n[<ms>ms] [rows:<n>] <statement>"
// to standard output (bound values are not printed).
void PrintStatement(const std::source_location& where, std::string_view error, std::chrono::nanoseconds took,
                    int64_t rows, std::string_view statement);

// Parameters built at run time (a value or NULL each), for Sql::Exec.
class Params {
 public:
  Params& Add(std::string v) {
    values_.emplace_back(std::move(v));
    return *this;
  }
  Params& Add(int64_t v) { return Add(std::to_string(v)); }
  Params& Add(std::optional<std::string> v) {
    values_.push_back(std::move(v));
    return *this;
  }
  size_t Size() const { return values_.size(); }
  auto Bind() const { return pqxx::prepare::make_dynamic_params(values_); }

 private:
  std::vector<std::optional<std::string>> values_;
};

// One statement at a time on a borrowed connection, outside any transaction.
class Sql {
 public:
  explicit Sql(pqxx::connection& conn) : tx_(conn) {}

  // Runs `query` with the values bound as parameters $1, $2, ...; a failure
  // is printed and thrown on.
  template <typename... Args>
  pqxx::result Exec(const std::string& query, Args&&... args) {
    return Timed(query, [&] { return tx_.exec_params(query, std::forward<Args>(args)...); });
  }

  // As Exec, through a statement the connection prepares at its first use
  // under `name` (and again after a reconnection): the server parses and
  // plans it once per connection instead of once per call. For the hot
  // reads; `name` is one fixed statement's own.
  template <typename... Args>
  pqxx::result ExecPrepared(const std::string& name, const std::string& query, Args&&... args) {
    return Timed(query, [&] {
      tx_.conn().prepare(name, query);
      return tx_.exec_prepared(name, std::forward<Args>(args)...);
    });
  }

  // Runs a script of several statements, none with parameters (the simple
  // query protocol); a failure is printed and thrown on.
  pqxx::result ExecScript(const std::string& script) {
    return Timed(script, [&] { return tx_.exec(script); });
  }

  // As Exec, and also prints the statement when it succeeds (used where the
  // service traces one statement in detail).
  template <typename... Args>
  pqxx::result ExecTraced(const std::string& query, Args&&... args) {
    const auto start = std::chrono::steady_clock::now();
    pqxx::result r = Exec(query, std::forward<Args>(args)...);
    PrintStatement(where_, "", std::chrono::steady_clock::now() - start,
                   static_cast<int64_t>(r.size()), query);
    return r;
  }

  // Prints the "record not found" of a single-row read.
  void ReportNotFound(const std::string& query) { PrintStatement(where_, kRecordNotFound, {}, 0, query); }

  void SetCaller(const std::source_location& where) { where_ = where; }

 private:
  template <typename F>
  pqxx::result Timed(const std::string& query, F&& run) {
    const auto start = std::chrono::steady_clock::now();
    try {
      return run();
    } catch (const std::exception& e) {
      PrintStatement(where_, DbError(e).what(), std::chrono::steady_clock::now() - start, 0, query);
      throw;
    }
  }

  pqxx::nontransaction tx_;
  std::source_location where_;
};

// Borrows a connection, runs `work(pqxx::connection&)` and gives the
// connection back; any failure (no connection, failed statement, lost
// connection) becomes the error of the result. A connection that broke is
// closed, not reused. For work that needs its own transaction; RunSql is the
// usual way in.
template <typename F>
auto WithConnection(Db& db, F&& work) -> Result<std::invoke_result_t<F, pqxx::connection&>> {
  using T = std::invoke_result_t<F, pqxx::connection&>;
  try {
    Db::Lease lease = db.Acquire();
    try {
      if constexpr (std::is_void_v<T>) {
        work(*lease);
        return {};
      } else {
        return work(*lease);
      }
    } catch (const pqxx::broken_connection&) {
      lease.Discard();
      throw;
    } catch (const pqxx::in_doubt_error&) {
      lease.Discard();
      throw;
    }
  } catch (const std::exception& e) {
    return Fail(DbError(e));
  }
}

// Runs `work(Sql&)` on a borrowed connection (see WithConnection).
template <typename F>
auto RunSql(Db& db, F&& work, const std::source_location where = std::source_location::current())
    -> Result<std::invoke_result_t<F, Sql&>> {
  return WithConnection(db, [&](pqxx::connection& conn) {
    Sql sql(conn);
    sql.SetCaller(where);
    return work(sql);
  });
}

// Nullable columns: NULL reads as the zero value.
inline std::string TextOf(const pqxx::field& f) { return f.is_null() ? std::string() : std::string(f.c_str()); }
inline int64_t IntOf(const pqxx::field& f) { return f.is_null() ? 0 : f.as<int64_t>(); }

// The text form of a list of integers as a PostgreSQL array literal: {1,2,3}.
std::string IntArrayLiteral(const std::vector<int64_t>& values);

}  // namespace trel
