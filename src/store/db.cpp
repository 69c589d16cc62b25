#include "store/db.h"

#include <pqxx/pqxx>

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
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

// How often the first in line looks at the idle list again once a nudge
// found it taken.
constexpr std::chrono::milliseconds kLookAgainEvery{1};

// While a caller has waited fair_after, every kOverdueShare-th connection
// given back goes to the first in line.
constexpr uint64_t kOverdueShare = 4;

}  // namespace

struct Db::State {
  struct Idle {
    std::unique_ptr<pqxx::connection> conn;
    SteadyClock::time_point born;
  };
  // A caller blocked in Acquire, in line behind those who came before it.
  struct Waiter {
    SteadyClock::time_point since;
    std::condition_variable turn;
    std::optional<Idle> handed;  // a connection given back, handed over directly
    bool may_open = false;       // a place under max_open (already counted in `open`)
    bool nudged = false;         // a connection went idle: look again
  };

  std::string conninfo;
  PoolOptions options;
  std::mutex mu;
  std::vector<Idle> idle;       // most recently returned at the back
  std::deque<Waiter*> waiters;  // first come at the front
  Waiter* nudged = nullptr;     // the one waiter told to look again, until it has looked
  size_t open = 0;              // borrowed + idle + places handed to waiters
  uint64_t waits = 0;           // times a caller had to wait
  uint64_t given_back_while_overdue = 0;

  // The first in line has waited fair_after or longer.
  bool FirstIsOverdue(SteadyClock::time_point now) const {
    return !waiters.empty() && now - waiters.front()->since >= options.fair_after;
  }

  Waiter* TakeFirst() {
    Waiter* first = waiters.front();
    waiters.pop_front();
    if (nudged == first) nudged = nullptr;
    return first;
  }

  void Leave(Waiter* me) {
    waiters.erase(std::find(waiters.begin(), waiters.end(), me));
    if (nudged == me) nudged = nullptr;
  }

  // Tells the first in line to look at the idle list, unless one waiter
  // already looks: a returned connection wakes one caller at most.
  void NudgeFirst() {
    if (waiters.empty() || nudged != nullptr) return;
    nudged = waiters.front();
    nudged->nudged = true;
    nudged->turn.notify_one();
  }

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
  PoolOptions& o = state_->options;
  if (o.max_busy != 0 && o.max_busy < o.max_open) o.max_open = o.max_busy;
  if (o.max_open == 0) o.max_open = 1;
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

// A connection is reused while it is young and the server still has it; an
// idle one that is not is closed and replaced.
//
// How callers share the connections when there are more callers than
// connections: a caller that finds one idle takes it, even while others wait
// (a worker going from one statement to the next keeps its pace instead of
// waiting for a sleeping thread to wake up: handing every connection over to
// a sleeping waiter costs a thread wake-up per statement, a third of the rate
// with hundreds of workers), and a connection given back wakes at most one
// waiter. Once the first in line has waited fair_after, one connection in
// kOverdueShare given back is handed straight to it, in the order the
// waiters came, for as long as anyone has waited that long: a caller waits
// at most about fair_after plus its turn among those waiting as long.
Db::Lease Db::Acquire() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  State::Waiter me;
  bool waiting = false;
  for (;;) {
    if (!s.idle.empty()) {
      State::Idle c = std::move(s.idle.back());
      s.idle.pop_back();
      // Out of the line first: nothing may be handed to this caller while the
      // lock is let go below.
      const bool was_waiting = waiting;
      if (waiting) {
        s.Leave(&me);
        waiting = false;
      }
      // The check asks the kernel (a system call): not under the lock that
      // every borrower takes.
      lock.unlock();
      const bool usable = c.conn->is_open() && SteadyClock::now() - c.born < s.options.max_lifetime &&
                          !ClosedByServer(*c.conn);
      lock.lock();
      if (usable) {
        if (was_waiting && !s.idle.empty()) s.NudgeFirst();
        return Lease(this, std::move(c.conn), c.born);
      }
      --s.open;
      lock.unlock();
      c.conn.reset();  // closing talks to the server: not under the lock
      lock.lock();
      continue;
    }
    if (s.idle.empty() && s.open < s.options.max_open) {
      if (waiting) s.Leave(&me);
      ++s.open;
      break;  // open one
    }
    if (!waiting) {
      waiting = true;
      me.since = SteadyClock::now();
      s.waiters.push_back(&me);
      ++s.waits;
    }
    const auto my_turn = [&] { return me.handed.has_value() || me.may_open || me.nudged; };
    if (s.nudged == &me) {
      // Nudged, but another caller took the connection first: stay the one
      // that looks, every kLookAgainEvery, instead of being woken by every
      // connection given back (which busy callers take again at once).
      me.turn.wait_for(lock, kLookAgainEvery, my_turn);
    } else {
      me.turn.wait(lock, my_turn);
    }
    if (me.handed) return Lease(this, std::move(me.handed->conn), me.handed->born);
    if (me.may_open) break;
    me.nudged = false;
  }
  lock.unlock();
  try {
    auto conn = std::make_unique<pqxx::connection>(s.conninfo);
    return Lease(this, std::move(conn), SteadyClock::now());
  } catch (const std::exception& e) {
    lock.lock();
    if (s.waiters.empty()) {
      --s.open;
    } else {
      State::Waiter* next = s.TakeFirst();  // the place goes to the next in line, who tries again
      next->may_open = true;
      next->turn.notify_one();
    }
    lock.unlock();
    throw pqxx::broken_connection(ScrubbedConnectError(s.conninfo, e.what()));
  }
}

void Db::Release(std::unique_ptr<pqxx::connection> conn, SteadyClock::time_point born, bool broken) {
  State& s = *state_;
  const bool keep = !broken && conn->is_open() && SteadyClock::now() - born < s.options.max_lifetime;
  {
    std::lock_guard lock(s.mu);
    if (keep && s.FirstIsOverdue(SteadyClock::now()) && ++s.given_back_while_overdue % kOverdueShare == 0) {
      State::Waiter* first = s.TakeFirst();
      first->handed = State::Idle{std::move(conn), born};
      first->turn.notify_one();
    } else if (keep && (!s.waiters.empty() || s.idle.size() < s.options.max_idle)) {
      s.idle.push_back({std::move(conn), born});
    } else if (!s.waiters.empty()) {
      State::Waiter* first = s.TakeFirst();  // its place under max_open goes to the first in line
      first->may_open = true;
      first->turn.notify_one();
    } else {
      --s.open;
    }
    if (!s.idle.empty()) s.NudgeFirst();  // whoever is first in line now
  }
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
  return state_->waiters.size();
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
  if (pg.MAX_BUSY_CONNS > 0) options.max_busy = static_cast<size_t>(pg.MAX_BUSY_CONNS);
  Result<std::shared_ptr<Db>> db = Db::Open(BuildConnInfo(pg), options);
  if (!db) {
    TLOG_ERROR("{}", Plain(db.error()));
    ExitProcess(1);
  }
  return *db;
}

}  // namespace trel
