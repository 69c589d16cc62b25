/*
 * Gives a test its own PostgreSQL database, cloned from a template on the server named by
 * TREL_TEST_PG and dropped on destruction. Without that variable no database is made, and the
 * empty name_ tells the destructor to do nothing. Exec and Scalar open a connection per call, so
 * session settings do not carry over.
 */
#include "support/test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <pqxx/pqxx>

namespace trel::testing {
namespace {
std::atomic<int> g_counter{0};

// Reads space-separated key=value text: "port" in "host=db port=5433" gives "5433", and an absent
// key gives an empty string.
std::string Field(const std::string& conninfo, const std::string& key) {
  std::smatch m;
  std::regex re(key + "=([^ ]+)");
  return std::regex_search(conninfo, m, re) ? m[1].str() : "";
}
}  // namespace

TestDatabase::TestDatabase() {
  const char* server = std::getenv("TREL_TEST_PG");
  if (!server || !*server) return;
  server_ = server;
  name_ = fmt::format("trel_t_{}_{}", getpid(), g_counter++);
  pqxx::connection admin(server_);
  // PostgreSQL refuses to create or drop a database inside a transaction block, hence
  // nontransaction.
  pqxx::nontransaction tx(admin);
  // The template may be briefly busy while another test copies it.
  for (int attempt = 0;; ++attempt) {
    try {
      tx.exec0(fmt::format("create database {} template trel_template", name_));
      break;
    } catch (const pqxx::sql_error&) {
      // Attempts 0 to 50 each end in a 0.1 s sleep, so a lasting error surfaces on the 52nd try,
      // after about 5 seconds.
      if (attempt > 50) throw;
      usleep(100000);
    }
  }
  conninfo_ = fmt::format("host={} port={} user={} dbname={}", host(), port(), Field(server_, "user"), name_);
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  try {
    pqxx::connection admin(server_);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("drop database if exists {} with (force)", name_));
  } catch (...) {
  }
}

std::string TestDatabase::host() const { return Field(server_, "host"); }
std::string TestDatabase::port() const { return Field(server_, "port"); }
std::string TestDatabase::user() const { return Field(server_, "user"); }

void TestDatabase::Exec(const std::string& sql) const {
  pqxx::connection c(conninfo_);
  pqxx::nontransaction tx(c);
  tx.exec(sql);
}

std::string TestDatabase::Scalar(const std::string& sql) const {
  pqxx::connection c(conninfo_);
  pqxx::nontransaction tx(c);
  pqxx::result r = tx.exec(sql);
  if (r.empty() || r[0][0].is_null()) return "";
  return r[0][0].c_str();
}

// An insert of "open", an update that keeps it and an update to "closed" leave two rows, ordered
// by seq. Call it once per database, as the create statements fail when the table exists.
void TestDatabase::RecordStatusHistory() const {
  Exec(R"SQL(
      create table test_status_history (seq serial primary key, row_id integer, status text);
      create function test_record_status() returns trigger as $$
      begin
        if TG_OP = 'INSERT' or NEW.status is distinct from OLD.status then
          insert into test_status_history (row_id, status) values (NEW.id, NEW.status);
        end if;
        return NEW;
      end $$ language plpgsql;
      create trigger test_status_history after insert or update on trel_hook_task_list
        for each row execute function test_record_status();
  )SQL");
}

}  // namespace trel::testing
