#pragma once
// The process-wide PostgreSQL connection pool.
//
// Every query borrows one connection for one statement (two for the few
// operations that need two) through Db::Lease and gives it back at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>


#include "core/error.h"
#include "core/settings.h"
#include "store/claimant.h"

// libpqxx stays behind the store's own files: only its connection type is
// named here.
namespace pqxx {
class connect_direct;
template <typename CONNECTPOLICY>
class basic_connection_base;
using connection = basic_connection_base<connect_direct>;
}  // namespace pqxx

namespace trel {

struct PoolOptions {
  size_t max_open = 100;
  size_t max_idle = 10;
  std::chrono::seconds max_lifetime{3600};
  // Statements in flight at once, that is connections borrowed at once
  // (0: max_open). Beyond what the database server runs in parallel, more
  // statements at once only slow every one of them down; callers beyond the
  // bound wait in line. The pool opens at most min(max_open, max_busy).
  size_t max_busy = 0;
  // A caller that has waited this long gets a share of the connections
  // given back, in the order the waiters came (see Acquire).
  std::chrono::milliseconds fair_after{500};
};

class Db {
 public:
  // A borrowed connection; returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(Db* db, std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point born);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    pqxx::connection& operator*() { return *conn_; }
    pqxx::connection* operator->() { return conn_.get(); }
    // The connection is not given back to the pool but closed (it broke).
    void Discard() { discard_ = true; }

   private:
    Db* db_;
    std::unique_ptr<pqxx::connection> conn_;
    std::chrono::steady_clock::time_point born_;
    bool discard_ = false;
  };

  // Opens the pool and checks the connection with one round trip.
  static Result<std::shared_ptr<Db>> Open(const std::string& conninfo, PoolOptions options = {});
  // A pool that makes its first connection when it is first borrowed from
  // (a check run's process, which may never need one).
  static std::shared_ptr<Db> Deferred(const std::string& conninfo, PoolOptions options = {});
  ~Db();

  // Waits for a free connection when max_open are borrowed: a connection
  // given back wakes one waiter at most, and those that have waited
  // fair_after get a share of the connections given back, first come first. An idle connection that is too old or that
  // the server has closed is replaced.
  // Throws pqxx::broken_connection when no connection can be made (its text
  // never carries the password).
  Lease Acquire();

  // The connection string the pool was opened with (it may hold the
  // password: never log it), for a separate pool to the same database.
  const std::string& conninfo() const;

  // The instance this pool claims rows for (store/claimant.h); empty until
  // set, and set once at start when the database has the instance table.
  Claimant claimant() const;
  void SetClaimant(Claimant claimant);

  size_t OpenCount() const;
  size_t IdleCount() const;
  // Callers blocked in Acquire now, and how many times any caller had to wait.
  size_t WaitingCount() const;
  uint64_t WaitsTotal() const;

 private:
  struct State;
  explicit Db(std::string conninfo, PoolOptions options);
  void Release(std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point born, bool broken);
  std::unique_ptr<State> state_;
};

// The connection string of the pgsql settings, keys in the service's order:
// host, user, password, dbname, port, sslmode=disable, TimeZone=Asia/Shanghai.
// libpq has no TimeZone key: the zone is passed as the server option
// options='-c TimeZone=Asia/Shanghai'; connect_timeout=10 follows so that an
// unreachable server cannot hold a caller. Every value is quoted.
std::string BuildConnInfo(const PgsqlSettings& pg);

// A conninfo value in single quotes, with \ and ' escaped by a backslash.
std::string QuoteConnValue(const std::string& value);

// Opens the pool from the settings; on failure logs the error and ends the
// process with exit status 1.
std::shared_ptr<Db> InitDb(const PgsqlSettings& pg);

}  // namespace trel
