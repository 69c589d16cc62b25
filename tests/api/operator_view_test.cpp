// The operator's view over real rows: /metrics figures move as packages are
// prepared and checked, /healthz follows the database and the feeders, and
// each verdict has its timing line.
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include "api/operator_view.h"
#include "api/server.h"
#include "core/metrics.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"
#include "support/running_service.h"

namespace trel {
namespace {

using namespace std::chrono_literals;

// Puts a real HttpServer on the loopback address in front of the services that RunningService sets
// up. Tests call StartHttp themselves, so they can arrange rows and job runs before the first
// request.
class OperatorView : public testing::RunningService {
 protected:
  // The order matters: Stop lets Serve return, the join waits for the thread that still uses
  // http_, and only then may the server be destroyed. The base class comes last because the server
  // works on its services_. Both guards cover a test that ended before StartHttp had finished.
  void TearDown() override {
    if (http_) http_->Stop();
    if (serving_.joinable()) serving_.join();
    http_.reset();
    RunningService::TearDown();
  }

  // Port 0 lets the system pick a free port, which Bind returns. A failed bind leaves this
  // function before the thread exists, with port_ still 0.
  void StartHttp() {
    http_ = std::make_unique<HttpServer>(services_);
    Result<int> port = http_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().what();
    port_ = *port;
    serving_ = std::thread([this] { http_->Serve(); });
  }

  // Each call uses a fresh client. The result is false when no answer came, so tests assert it
  // before reading the status or body.
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30);
    return cli.Get(path);
  }

  // The value of one sample line of the exposition text, or -1.
  static double Sample(const std::string& text, const std::string& series) {
    // The newline in front and the space behind pin the whole series name, so a longer name with
    // the same beginning does not match and neither do comment lines. The 2 added to the offset
    // skips those two characters. As a missing series gives -1, a test that expects 0 also proves
    // that the series is there.
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }

  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
  int port_ = 0;
};

// Builds the same small package each time; only the extra spec sections vary, so they decide how a
// check judges it.
testing::RpmSpec Spec(const std::string& scripts) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.header_lines = {"URL: https://example.org/foo"};
  spec.source_files = {{"README", "hello\n"}};
  spec.extra_sections = scripts;
  return spec;
}

// Metrics() is not part of the fixture and may already hold counts from other tests in this
// process, so the figures are read first and compared as differences.
TEST_F(OperatorView, FiguresFollowRowsThroughTheService) {
  const MetricLabels passed = {{"check", "HookSpecFileCheck"}, {"result", "通过"}};
  const MetricLabels failed = {{"check", "HookSpecSudoCheck"}, {"result", "未通过"}};
  const MetricLabels prepared = {{"kind", "source_rpm"}, {"outcome", "ok"}};
  const double passed_before = Metrics().Value("trel_hook_check_verdicts_total", passed);
  const double failed_before = Metrics().Value("trel_hook_check_verdicts_total", failed);
  // For the duration series the value compared is the number of observations, not a time: it must
  // grow by exactly 1.
  const double timed_before = Metrics().Value("trel_hook_check_duration_seconds", {{"check", "HookSpecSudoCheck"}});
  const double prepared_before = Metrics().Value("trel_hook_preparation_duration_seconds", prepared);

  AddXflow(100, "stock");
  // The sudo call in the %post script fails HookSpecSudoCheck while HookSpecFileCheck still
  // passes, so one package moves both result labels.
  Drop(BuildSrpm(Spec("%post -p /bin/sh\nsudo true\n"), "sudo"), 100, "foo-1.0-1.src.rpm");
  // The ids are used in the order of the check names: ids[1] is the HookSpecSudoCheck row looked
  // for in the log.
  const std::vector<int64_t> ids =
      AddChecks(100, "stock", "foo-1.0-1.src.rpm", {"HookSpecFileCheck", "HookSpecSudoCheck"});
  // Capturing starts before the service does, so that no timing line is missed.
  testing::LogCapture log;
  StartService();
  StartHttp();
  // No further wait follows, so the figures must already be counted when the rows read as
  // finished.
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }));

  EXPECT_EQ(Metrics().Value("trel_hook_check_verdicts_total", passed), passed_before + 1);
  EXPECT_EQ(Metrics().Value("trel_hook_check_verdicts_total", failed), failed_before + 1);
  EXPECT_EQ(Metrics().Value("trel_hook_check_duration_seconds", {{"check", "HookSpecSudoCheck"}}), timed_before + 1);
  EXPECT_EQ(Metrics().Value("trel_hook_preparation_duration_seconds", prepared), prepared_before + 1);
  // The timing line of each verdict: row, check, result, milliseconds.
  EXPECT_TRUE(std::regex_search(log.text(), std::regex("check done: row " + std::to_string(ids[1]) +
                                                       " check HookSpecSudoCheck result 未通过 took [0-9]+ ms")))
      << log.text();

  // These two requests give the route counters something to show in the scrape that follows.
  ASSERT_TRUE(Get("/hook/query?id=100"));
  ASSERT_TRUE(Get("/ui/app.js"));
  const httplib::Result scrape = Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scrape->body;
  EXPECT_EQ(Sample(text, "trel_hook_check_verdicts_total{check=\"HookSpecSudoCheck\",result=\"未通过\"}"),
            failed_before + 1);
  EXPECT_GE(Sample(text, "trel_hook_check_duration_seconds_count{check=\"HookSpecSudoCheck\"}"), 1);
  EXPECT_GE(Sample(text, "trel_hook_check_duration_seconds_bucket{check=\"HookSpecSudoCheck\",le=\"+Inf\"}"), 1);
  EXPECT_GE(Sample(text, "trel_hook_http_requests_total{route=\"/hook/query\",status=\"200\"}"), 1);
  EXPECT_GE(Sample(text, "trel_hook_http_requests_total{route=\"/ui/\",status=\"200\"}"), 1);  // the page's files
  EXPECT_EQ(Sample(text, "trel_hook_queue_length{step=\"2\"}"), 0);
  EXPECT_EQ(Sample(text, "trel_hook_busy_workers{step=\"1\"}"), 0);
  EXPECT_GE(Sample(text, "trel_hook_db_connections{state=\"idle\"}"), 1);
  // The floor rules out a zero and any small reading such as seconds since start.
  EXPECT_GT(Sample(text, "trel_hook_job_last_run_timestamp_seconds{job=\"HookDeliverTask\"}"), 1.7e9);
  EXPECT_NE(text.find("# TYPE trel_hook_check_duration_seconds histogram"), std::string::npos);

  const httplib::Result health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
}

// The service's jobs are not started here; runs are entered by hand, and lateness is tested by
// passing a later `now` instead of sleeping.
TEST_F(OperatorView, HealthFailsWhenAFeederStopsOrTheDatabaseIsGone) {
  services_.job_runs->SetInterval("HookUnzipTask", 1s);
  services_.job_runs->SetInterval("HookDeliverTask", 1s);
  services_.job_runs->Ran("HookUnzipTask");
  services_.job_runs->Ran("HookDeliverTask");
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(UnhealthyReason(services_, now), "");
  // With a 1 s interval, three missed turns are the limit: 2 s is still healthy, 5 s is not.
  EXPECT_EQ(UnhealthyReason(services_, now + 2s), "");
  // Both jobs are late by now, but the reason must begin with HookUnzipTask; rfind with position 0
  // tests only the start of the text.
  EXPECT_EQ(UnhealthyReason(services_, now + 5s).rfind("HookUnzipTask has not run for 5 s", 0), 0u)
      << UnhealthyReason(services_, now + 5s);

  StartHttp();
  services_.job_runs->SetInterval("HookDeliverTask", 1ms);  // due three times over long ago
  const httplib::Result late = Get("/healthz");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  EXPECT_NE(late->body.find(R"("status":"unhealthy","reason":"HookDeliverTask has not run)"), std::string::npos)
      << late->body;

  // A database that goes away under the pool.
  const std::string name = "trel_gone_" + std::to_string(::getpid());
  // The process id in the name keeps parallel runs apart, and the drop clears what an earlier run
  // with the same id may have left.
  db_.Exec("drop database if exists " + name);
  db_.Exec("create database " + name);
  auto gone = Db::Open(fmt::format("host={} port={} user={} dbname={}", db_.host(), db_.port(), db_.user(), name));
  ASSERT_TRUE(gone) << gone.error().what();
  // Both feeders are made current again, so that the database is the only reason left for a 503.
  services_.job_runs->SetInterval("HookDeliverTask", 1s);
  services_.job_runs->Ran("HookDeliverTask");
  services_.job_runs->Ran("HookUnzipTask");
  auto saved = services_.db;
  services_.db = *gone;
  // Without force the server would refuse the drop while the pool holds a connection to this
  // database.
  db_.Exec("drop database " + name + " with (force)");
  // The client learns only that the database does not answer; the log has
  // the server's own words (its address, the database's name).
  testing::LogCapture log;
  const httplib::Result down = Get("/healthz");
  // The working pool goes back before any assertion can end the test, so TearDown does not meet
  // the dropped database.
  services_.db = saved;
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, R"({"status":"unhealthy","reason":"database unreachable"})");
  EXPECT_THAT(down->body, ::testing::Not(::testing::HasSubstr(db_.host())));
  EXPECT_TRUE(log.Contains("health check: database unreachable: ")) << log.text();
  EXPECT_TRUE(log.Contains(name)) << log.text();
}

}  // namespace
}  // namespace trel
