#pragma once
// A fresh database for one test, copied from trel_template (db/schema.sql) on
// the throwaway server that scripts/test.sh starts (TREL_TEST_PG).
//
//   TestDatabase db;                 // skips the test when TREL_TEST_PG is unset
//   db.conninfo()                    // host=... port=... dbname=trel_t_...
//   db.Exec("insert into ...");

#include <string>

namespace trel::testing {

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool available() const { return !name_.empty(); }
  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }
  std::string host() const;
  std::string port() const;
  std::string user() const;
  // Runs SQL on the test database (throws on failure).
  void Exec(const std::string& sql) const;
  // Records every status a hook task row takes, in the table
  // test_status_history (seq, row_id, status), through a trigger.
  void RecordStatusHistory() const;
  // First column of the first row, or "" when there is none.
  std::string Scalar(const std::string& sql) const;

 private:
  std::string server_;
  std::string name_;
  std::string conninfo_;
};

// Skips the current test when no test server is configured.
#define TREL_REQUIRE_DB(db)                                                   \
  do {                                                                        \
    if (!(db).available()) GTEST_SKIP() << "TREL_TEST_PG is not set (run scripts/test.sh)"; \
  } while (0)

}  // namespace trel::testing
