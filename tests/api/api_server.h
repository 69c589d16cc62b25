/*
 * Gives each test its own database, hook root and HTTP server on a free port. SetUp builds them in
 * dependency order: hook root, settings, pool, then the server, which runs on a second thread
 * while the test sends requests from its own. TearDown undoes this in reverse and also copes with
 * a SetUp that stopped half way.
 */
#pragma once
// A running HTTP server over a fresh test database and a private hook root,
// for tests that talk to it over real HTTP on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "core/paths.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "support/test_db.h"

namespace trel::testing {

inline constexpr const char* kAllowedOrigin = "http://review.example:3000";

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(db_);
    char tmpl[] = "/tmp/trel-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TREL_HOOK_ROOT", root_.c_str(), 1);

    // Two origins joined by a comma and a blank, so the list has to be split and trimmed before
    // kAllowedOrigin can match.
    services_.settings.server.ALLOW_ORIGINS = std::string(kAllowedOrigin) + ", https://other.example";
    Result<std::shared_ptr<Db>> pool = Db::Open(db_.conninfo());
    ASSERT_TRUE(pool) << pool.error().what();
    services_.db = *pool;

    server_ = std::make_unique<HttpServer>(services_);
    // Port 0 lets the system choose a free port; Bind reports which one, before the serving thread
    // starts.
    Result<int> port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().what();
    port_ = *port;
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    // Stop lets Serve return, so the join can finish. The thread uses server_, which must
    // therefore outlive it, and destroying a joinable std::thread would end the process.
    if (serving_.joinable()) serving_.join();
    server_.reset();
    services_.db.reset();
    unsetenv("TREL_HOOK_ROOT");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(30);
    return cli;
  }

  // Dereferences the result, so assert that an answer arrived before calling this.
  static nlohmann::ordered_json Body(const httplib::Result& res) {
    return nlohmann::ordered_json::parse(res->body);
  }

  // A multipart upload with the four fields, the file part last.
  httplib::Result Upload(const std::string& type, const std::string& file_name, const std::string& content,
                         const std::string& koji_url = "http://koji.example/kojihub",
                         const std::string& tag = "dist-test") {
    httplib::MultipartFormDataItems items = {
        {"type", type, "", ""},
        {"koji_url", koji_url, "", ""},
        {"tag", tag, "", ""},
        {"file", content, file_name, "application/octet-stream"},
    };
    return Client().Post("/hook/upload", items);
  }

  std::string HookRoot() const { return Paths::HookRoot(); }

  TestDatabase db_;
  Services services_;
  std::string root_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace trel::testing
