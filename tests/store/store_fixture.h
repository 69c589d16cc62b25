#pragma once
// A fresh test database with the service's pool on it, and a logger whose
// lines the test can read.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/logger.h"
#include "store/db.h"
#include "support/test_db.h"

namespace trel::testing {

// Keeps every logged message.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(tdb_);
    log_ = std::make_shared<CaptureSink>();
    SetLogger(std::make_shared<spdlog::logger>("test", log_));
    auto db = Db::Open(ConnInfo(), Options());
    ASSERT_TRUE(db) << db.error().what();
    db_ = *db;
  }

  // The test database as the service connects to it (zone Asia/Shanghai).
  std::string ConnInfo() const { return tdb_.conninfo() + " options='-c TimeZone=Asia/Shanghai'"; }
  virtual PoolOptions Options() const { return {}; }

  void Exec(const std::string& sql) { tdb_.Exec(sql); }
  std::string Scalar(const std::string& sql) { return tdb_.Scalar(sql); }

  TestDatabase tdb_;
  std::shared_ptr<CaptureSink> log_;
  std::shared_ptr<Db> db_;
};

}  // namespace trel::testing
