#include "store/db.h"

#include <pqxx/pqxx>

#include <libpq-fe.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/exit_process.h"
#include "core/logger.h"

namespace trel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The password of a conninfo string, or nullopt when the string does not
// parse (then nothing of the string may be shown).
std::optional<std::string> PasswordOf(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return std::nullopt;
  std::string password;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  }
  PQconninfoFree(opts);
  return password;
}

// libpq's text of a failed connection, with the password cut out in case a
// server or a future libpq ever echoes it.
std::string ScrubbedConnectError(const std::string& conninfo, std::string text) {
  std::optional<std::string> password = PasswordOf(conninfo);
  if (!password) return "invalid connection string";
  if (!password->empty()) {
    for (size_t at; (at = text.find(*password)) != std::string::npos;) text.replace(at, password->size(), "******");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// True when the server has closed an idle connection: an idle connection
// gets nothing from the server, so anything readable (end of stream, the
// FATAL message of a terminated backend) means it is gone.
bool ClosedByServer(const pqxx::connection& conn) {
  const int fd = conn.sock();
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  return n != 0;
}

}  // namespace

struct Db::State {
  struct Idle {
    std::unique_ptr<pqxx::connection> conn;
    SteadyClock::time_point born;
  };

  std::string conninfo;
  PoolOptions options;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<Idle> idle;  // most recently returned at the back
  size_t open = 0;         // borrowed + idle
  size_t waiting = 0;      // callers blocked in Acquire
  uint64_t waits = 0;      // times a caller had to wait

  mutable std::mutex claimant_mu;
  Claimant claimant;
};

const std::string& Db::conninfo() const { return state_->conninfo; }

Claimant Db::claimant() const {
  std::lock_guard<std::mutex> lock(state_->claimant_mu);
  return state_->claimant;
}

void Db::SetClaimant(Claimant claimant) {
  std::lock_guard<std::mutex> lock(state_->claimant_mu);
  state_->claimant = std::move(claimant);
}

Db::Lease::Lease(Db* db, std::unique_ptr<pqxx::connection> conn, SteadyClock::time_point born)
    : db_(db), conn_(std::move(conn)), born_(born) {}

Db::Lease::Lease(Lease&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      conn_(std::move(other.conn_)),
      born_(other.born_),
      discard_(other.discard_) {}

Db::Lease::~Lease() {
  if (db_ && conn_) db_->Release(std::move(conn_), born_, discard_);
}

Db::Db(std::string conninfo, PoolOptions options) : state_(std::make_unique<State>()) {
  state_->conninfo = std::move(conninfo);
  state_->options = options;
  if (state_->options.max_open == 0) state_->options.max_open = 1;
}

Db::~Db() = default;

Result<std::shared_ptr<Db>> Db::Open(const std::string& conninfo, PoolOptions options) {
  std::shared_ptr<Db> db(new Db(conninfo, options));
  try {
    Lease first = db->Acquire();  // one round trip: the connection handshake
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return db;
}

std::shared_ptr<Db> Db::Deferred(const std::string& conninfo, PoolOptions options) {
  return std::shared_ptr<Db>(new Db(conninfo, options));
}

Db::Lease Db::Acquire() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    while (!s.idle.empty()) {
      State::Idle c = std::move(s.idle.back());
      s.idle.pop_back();
      const bool usable = c.conn->is_open() && SteadyClock::now() - c.born < s.options.max_lifetime &&
                          !ClosedByServer(*c.conn);
      if (usable) return Lease(this, std::move(c.conn), c.born);
      --s.open;
      lock.unlock();
      c.conn.reset();  // closing talks to the server: not under the lock
      lock.lock();
    }
    if (s.open < s.options.max_open) {
      ++s.open;
      lock.unlock();
      try {
        auto conn = std::make_unique<pqxx::connection>(s.conninfo);
        return Lease(this, std::move(conn), SteadyClock::now());
      } catch (const std::exception& e) {
        lock.lock();
        --s.open;
        lock.unlock();
        s.freed.notify_one();
        throw pqxx::broken_connection(ScrubbedConnectError(s.conninfo, e.what()));
      }
    }
    ++s.waiting;
    ++s.waits;
    s.freed.wait(lock);
    --s.waiting;
  }
}

void Db::Release(std::unique_ptr<pqxx::connection> conn, SteadyClock::time_point born, bool broken) {
  State& s = *state_;
  const bool keep = !broken && conn->is_open() && SteadyClock::now() - born < s.options.max_lifetime;
  {
    std::lock_guard lock(s.mu);
    // A connection a blocked caller is about to take is handed over rather
    // than closed, even when the idle list is full.
    if (keep && (s.idle.size() < s.options.max_idle || s.idle.size() < s.waiting)) {
      s.idle.push_back({std::move(conn), born});
    } else {
      --s.open;
    }
  }
  s.freed.notify_one();
  conn.reset();  // a connection not kept is closed here, outside the lock
}

size_t Db::OpenCount() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

size_t Db::IdleCount() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

size_t Db::WaitingCount() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

uint64_t Db::WaitsTotal() const {
  std::lock_guard lock(state_->mu);
  return state_->waits;
}

std::string QuoteConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string BuildConnInfo(const PgsqlSettings& pg) {
  return fmt::format("host={} user={} password={} dbname={} port={} sslmode={} options={} connect_timeout={}",
                     QuoteConnValue(pg.DATABASE_HOST), QuoteConnValue(pg.DATA_AK), QuoteConnValue(pg.DATA_SK),
                     QuoteConnValue(pg.NAME), QuoteConnValue(pg.DATABASE_PORT), QuoteConnValue("disable"),
                     QuoteConnValue("-c TimeZone=Asia/Shanghai"), QuoteConnValue("10"));
}

std::shared_ptr<Db> InitDb(const PgsqlSettings& pg) {
  PoolOptions options;
  if (pg.MAX_IDLE_CONNS >= 0) options.max_idle = static_cast<size_t>(pg.MAX_IDLE_CONNS);
  if (pg.MAX_OPEN_CONNS > 0) options.max_open = static_cast<size_t>(pg.MAX_OPEN_CONNS);
  Result<std::shared_ptr<Db>> db = Db::Open(BuildConnInfo(pg), options);
  if (!db) {
    TLOG_ERROR("{}", Plain(db.error()));
    ExitProcess(1);
  }
  return *db;
}

}  // namespace trel
