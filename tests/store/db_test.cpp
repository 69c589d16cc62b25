/*
 * Checks connection strings, error texts and the connection pool, for the most part against a real
 * PostgreSQL server. Statements reach the pool through RunSql, through store functions or through
 * a lease from Acquire, and a connection goes back when its lease is destroyed. The pool tests
 * derive from StoreTest and override Options to set small bounds, then read the pool's counters or
 * compare server process ids to see whether a connection was reused, replaced or closed. Calls
 * that might block run on other threads, where a timed wait can observe them.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "store/black_package.h"
#include "store/hook_task.h"
#include "store/sql.h"
#include "store_fixture.h"
#include "support/exit_probe.h"
#include "support/wait_for.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// key -> value as libpq reads the conninfo.
std::map<std::string, std::string> Parse(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  std::map<std::string, std::string> out;
  // A string that libpq can't parse gives an empty map, so comparisons with expected values then
  // fail instead of reading a null array.
  if (!opts) return out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // Options absent from the string have a null value and are left out. The values are copied
    // because PQconninfoFree releases them with the array.
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

// Identifies the server process behind the pooled connection: equal results from two calls mean
// the same connection was used again. A failed query is recorded as a test failure and gives 0.
int64_t BackendPid(Db& db) {
  auto pid = RunSql(db, [](Sql& sql) { return sql.Exec("SELECT pg_backend_pid()")[0][0].as<int64_t>(); });
  EXPECT_TRUE(pid) << pid.error().what();
  return pid.value_or(0);
}

TEST(ConnInfo, KeysInOrderAndEveryValueQuoted) {
  PgsqlSettings pg;
  pg.DATABASE_HOST = "db.example";
  pg.DATA_AK = "hook";
  pg.DATA_SK = "s3cret";
  pg.NAME = "trel";
  pg.DATABASE_PORT = "5432";
  EXPECT_EQ(BuildConnInfo(pg),
            "host='db.example' user='hook' password='s3cret' dbname='trel' port='5432' sslmode='disable' "
            "options='-c TimeZone=Asia/Shanghai' connect_timeout='10'");

  // Values that would otherwise end the value or add keys read back unchanged.
  pg.DATA_SK = R"(p'a\ss w=rd host=evil ')";
  pg.NAME = "we ird'db";
  pg.DATA_AK = "";
  // Checks the values after parsing, not their escaped form. The host must still be db.example,
  // which shows that the "host=evil" inside the password did not become a key.
  auto keys = Parse(BuildConnInfo(pg));
  EXPECT_EQ(keys["password"], pg.DATA_SK);
  EXPECT_EQ(keys["dbname"], pg.NAME);
  EXPECT_EQ(keys["host"], "db.example");
  EXPECT_EQ(keys["user"], "");
  EXPECT_EQ(keys["sslmode"], "disable");
  EXPECT_EQ(keys["options"], "-c TimeZone=Asia/Shanghai");
}

TEST_F(StoreTest, SettingsConnectionRunsInShanghaiTime) {
  PgsqlSettings pg;
  pg.DATABASE_HOST = tdb_.host();
  pg.DATABASE_PORT = tdb_.port();
  pg.DATA_AK = "postgres";
  pg.DATA_SK = "unused by a trust server";
  pg.NAME = tdb_.name();
  // Goes through InitDb to get a second pool on the test database, since the fixture's own db_
  // would not prove what the settings produce.
  std::shared_ptr<Db> db = InitDb(pg);
  auto zone = RunSql(*db, [](Sql& sql) { return sql.Exec("SHOW TimeZone")[0][0].as<std::string>(); });
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone, "Asia/Shanghai");
  EXPECT_EQ(db->OpenCount(), 1u);
}

TEST(ConnInfo, FailedConnectionNeverShowsThePassword) {
  PgsqlSettings pg;
  pg.DATABASE_HOST = "127.0.0.1";
  pg.DATABASE_PORT = "1";
  pg.DATA_AK = "hook";
  // The password contains the host address, so the two checks below pull against each other: the
  // address must stay readable in the error while the full password must not appear.
  pg.DATA_SK = "Pa55-127.0.0.1-word";
  pg.NAME = "trel";
  auto db = Db::Open(BuildConnInfo(pg));
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().what().find("127.0.0.1"), std::string::npos) << db.error().what();
  EXPECT_EQ(db.error().what().find(pg.DATA_SK), std::string::npos) << db.error().what();

  // A string libpq cannot read is not echoed at all.
  auto bad = Db::Open("password='s3cret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "invalid connection string");
}

TEST(ConnInfo, InitDbEndsTheProcessWhenTheServerIsUnreachable) {
  PgsqlSettings pg;
  pg.DATABASE_HOST = "127.0.0.1";
  pg.DATABASE_PORT = "1";
  pg.DATA_SK = "secret-value";
  // InitDb ends the process on failure, so it runs in a probe that reports the exit status and
  // output. The logger writes to standard error there so that the message is part of that output.
  testing::ProcessEnd end = testing::RunUntilExit(
      [&] {
        SetLogger(std::make_shared<spdlog::logger>("stderr", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
        InitDb(pg);
      },
      std::chrono::seconds(1));
  EXPECT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.status, 1) << end.Describe();
  EXPECT_NE(end.output.find("connection to server at \"127.0.0.1\", port 1 failed"), std::string::npos)
      << end.Describe();
  EXPECT_EQ(end.output.find("secret-value"), std::string::npos);
}

TEST_F(StoreTest, ConnectionTerminatedByTheServerIsReplacedOnTheNextCall) {
  const int64_t idle_pid = BackendPid(*db_);
  // pg_terminate_backend only signals the process, so the loop below polls for up to 100 times 20
  // ms until it has gone.
  Exec(fmt::format("SELECT pg_terminate_backend({})", idle_pid));
  // Wait until the backend is gone.
  for (int i = 0; i < 100 && Scalar(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", idle_pid)) != "0";
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // Run on its own thread so that a call stuck on the dead connection shows up as a timeout.
  auto next = std::async(std::launch::async, [&] { return GetStatusIsReady(*db_); });
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_NE(BackendPid(*db_), idle_pid);
  EXPECT_EQ(db_->OpenCount(), 1u);

  // Dropped while borrowed: that call fails, the connection is not reused.
  {
    // The lease lives to the end of this block, so the broken connection is given back only after
    // its failed statement; the count of 1 further down shows that it was not kept beside its
    // replacement.
    Db::Lease lease = db_->Acquire();
    const int64_t pid = pqxx::nontransaction(*lease).exec("SELECT pg_backend_pid()")[0][0].as<int64_t>();
    Exec(fmt::format("SELECT pg_terminate_backend({})", pid));
    std::this_thread::sleep_for(100ms);
    EXPECT_ANY_THROW(pqxx::nontransaction(*lease).exec("SELECT 1"));
  }
  auto after = std::async(std::launch::async, [&] { return IsExitBlack(*db_, "x"); });
  ASSERT_EQ(after.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(after.get());
  EXPECT_EQ(db_->OpenCount(), 1u);
}

class SmallPoolTest : public StoreTest {
 protected:
  // At most two connections open, one kept idle, and a lifetime of three seconds; the tests of
  // this fixture depend on these numbers.
  PoolOptions Options() const override { return {2, 1, std::chrono::seconds(3)}; }
};

TEST_F(SmallPoolTest, CallersWaitForAFreeConnectionAndIdleOnesAreCapped) {
  // Held by pointer so that reset can give back each connection at a chosen moment.
  auto a = std::make_unique<Db::Lease>(db_->Acquire());
  auto b = std::make_unique<Db::Lease>(db_->Acquire());
  EXPECT_EQ(db_->OpenCount(), 2u);
  auto third = std::async(std::launch::async, [&] { Db::Lease c = db_->Acquire(); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  a.reset();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  // The third caller has already returned its connection, which is now the idle one. Giving back b
  // would make two, above the limit of one, so b is closed.
  b.reset();
  EXPECT_EQ(db_->OpenCount(), 1u);  // one idle kept, the other closed
  EXPECT_EQ(db_->IdleCount(), 1u);
}

TEST_F(SmallPoolTest, ConnectionsAreReplacedWhenTheyGetOld) {
  const int64_t first = BackendPid(*db_);
  EXPECT_EQ(BackendPid(*db_), first);
  // Just over the three-second lifetime; the two calls above ran well within it and shared one
  // connection.
  std::this_thread::sleep_for(3100ms);
  EXPECT_NE(BackendPid(*db_), first);
  EXPECT_EQ(db_->OpenCount(), 1u);
}

TEST_F(SmallPoolTest, RefusedConnectionsFailTheCallWithoutTakingASlot) {
  EXPECT_NE(BackendPid(*db_), 0);
  pqxx::connection admin(std::getenv("TREL_TEST_PG"));
  // Without a surrounding transaction each statement takes effect at once, so other sessions see
  // the ALTER DATABASE before the next statement runs.
  pqxx::nontransaction tx(admin);
  // New connections are refused before the existing ones are ended; the other way round, a
  // replacement could get in between.
  tx.exec0(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS false", tdb_.name()));
  tx.exec(fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{}'", tdb_.name()));
  std::this_thread::sleep_for(200ms);
  // Three attempts against a limit of two: if a refused connection kept its slot, the third call
  // would find none free and wait.
  for (int i = 0; i < 3; ++i) {
    auto r = GetStatusIsReady(*db_);
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(db_->OpenCount(), 0u);
  tx.exec0(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS true", tdb_.name()));
  EXPECT_TRUE(GetStatusIsReady(*db_));
  EXPECT_EQ(db_->OpenCount(), 1u);
}

// One connection, so that every caller but one waits; a short fair_after.
class OneConnectionPoolTest : public StoreTest {
 protected:
  PoolOptions Options() const override {
    PoolOptions o;
    o.max_open = 1;
    o.max_idle = 1;
    o.fair_after = 20ms;
    return o;
  }
};

TEST_F(OneConnectionPoolTest, WaitersThatWaitedLongAreServedInTheOrderTheyCame) {
  auto held = std::make_unique<Db::Lease>(db_->Acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      Db::Lease lease = db_->Acquire();
      std::lock_guard lock(mu);
      // Recorded while the lease is still held, so with a single connection no later waiter can
      // add its number first.
      order.push_back(i);
    });
    // The next thread starts only when this one is counted as waiting, which fixes the arrival
    // order at 0, 1, 2.
    ASSERT_TRUE(testing::WaitFor([&] { return db_->WaitingCount() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(db_->WaitsTotal(), 3u);
  std::this_thread::sleep_for(30ms);  // every waiter past fair_after
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(db_->WaitingCount(), 0u);
  EXPECT_EQ(db_->OpenCount(), 1u);
}

// Callers that take the connection again and again as soon as they give it
// back cannot keep a waiting caller out for longer than about fair_after.
TEST_F(OneConnectionPoolTest, BusyCallersCannotStarveAWaitingOne) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!stop) Db::Lease lease = db_->Acquire();
    });
  }
  // More than a hundred waits show that the four threads really compete for the connection before
  // the measured callers join in.
  ASSERT_TRUE(testing::WaitFor([&] { return db_->WaitsTotal() > 100; }));
  for (int round = 0; round < 5; ++round) {
    auto served = std::async(std::launch::async, [&] { Db::Lease lease = db_->Acquire(); });
    EXPECT_EQ(served.wait_for(testing::Scaled(5s)), std::future_status::ready) << "round " << round;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

class BusyBoundPoolTest : public StoreTest {
 protected:
  PoolOptions Options() const override {
    PoolOptions o;
    o.max_busy = 2;  // open stays at 100
    return o;
  }
};

TEST_F(BusyBoundPoolTest, NoMoreStatementsInFlightThanTheBound) {
  Exec("INSERT INTO trel_hook_task_list (xflow_id, status, srpm_name) SELECT g, 'ready', 'p' FROM "
       "generate_series(1, 40) g");
  std::atomic<int> in_flight{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(RunSql(*db_, [&](Sql& sql) {
          const int now = ++in_flight;
          // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
          // once this thread's value is stored or another has stored one at least as high.
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          // The short sleep makes statements overlap, so the bound is reached as well as respected
          // and the maximum can be checked for exactly 2.
          sql.Exec("SELECT pg_sleep(0.005)");
          --in_flight;
        }));
        // The ids run from 1 (t = 0, i = 0) to 40 (t = 19, i = 1), matching the forty inserted
        // rows, so no two threads update the same one.
        EXPECT_TRUE(UpdateHookResultById(*db_, 2 * t + i + 1, {{"hook_result", "通过"}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_LE(db_->OpenCount(), 2u);
  EXPECT_GT(db_->WaitsTotal(), 0u);
}

TEST_F(StoreTest, ThreeHundredThreadsShareAPoolOfAHundred) {
  Exec("INSERT INTO trel_hook_task_list (xflow_id, status, srpm_name) SELECT g, 'ready', 'p' FROM "
       "generate_series(1, 300) g");
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<size_t> most_open{0};
  // The peak can't be read afterwards, so this thread samples the open count about once a
  // millisecond until done is set.
  std::thread watch([&] {
    while (!done) {
      size_t open = db_->OpenCount();
      size_t seen = most_open.load();
      while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // First every thread holds on to a connection until a hundred are held:
  // the pool must open exactly its hundred while the other callers wait,
  // however fast the machine runs.
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 300; ++t) {
    threads.emplace_back([&, t] {
      const bool held = RunSql(*db_, [&](Sql&) {
                          ++holding;
                          while (!release) std::this_thread::sleep_for(1ms);
                          --holding;
                        }).has_value();
      if (!held) ++failures;
      for (int i = 0; i < 5; ++i) {
        bool ok = true;
        // Shifts the mix by thread: thread 0 runs cases 0, 1, 2, 3, 0 and thread 1 runs 1, 2, 3,
        // 0, 1, so different kinds of calls compete at the same time.
        switch ((t + i) % 4) {
          case 0:
            ok = GetStatusIsReady(*db_).has_value();
            break;
          case 1:
            ok = UpdateHookResultById(*db_, t + 1, {{"hook_result", "通过"}}).has_value();
            break;
          case 2:
            ok = IsExitBlack(*db_, "x").has_value();
            break;
          default:
            ok = RunSql(*db_, [](Sql& sql) { sql.Exec("SELECT pg_sleep(0.01)"); }).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  // The result is only stored, so the release below still happens when the wait fails and the
  // holding threads can finish.
  const bool hundred_held = testing::WaitFor([&] { return holding.load() == 100; }, 60s);
  std::this_thread::sleep_for(100ms);  // a 101st would show up here
  EXPECT_TRUE(hundred_held) << holding.load() << " connections held";
  EXPECT_EQ(holding.load(), 100);
  EXPECT_EQ(db_->OpenCount(), 100u);
  release = true;
  // Joining on another thread turns a deadlock in the pool into a timed failure.
  auto joined = std::async(std::launch::async, [&] {
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(joined.wait_for(testing::Scaled(120s)), std::future_status::ready) << "threads did not finish";
  // Set after the workers have finished, so the samples cover their whole run.
  done = true;
  watch.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most_open.load(), 100u);
  // Everything given back: only idle connections remain, at most ten.
  EXPECT_EQ(db_->OpenCount(), db_->IdleCount());
  EXPECT_LE(db_->IdleCount(), 10u);
  // Closed connections' server processes end shortly after.
  std::string server_side;
  // Polls for up to 100 times 50 ms, because the server ends its processes a little after the
  // client closes.
  for (int i = 0; i < 100; ++i) {
    server_side = Scalar(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE datname = '{}'", tdb_.name()));
    if (std::stoi(server_side) <= 11) break;  // the pool's idle ones and this query's own
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(std::stoi(server_side), 11);
}

}  // namespace
}  // namespace trel
