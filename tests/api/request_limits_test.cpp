// Bodies and connections over real sockets: every route but the upload
// refuses a body over the small limit before reading it, slow uploads take
// only the upload threads, and a kept-alive connection carries 100 requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_server.h"
#include "support/raw_client.h"
#include "support/wait_for.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

// Resident memory of this process (the server runs in it), in KiB.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double QueryMs(int port) {
  const auto start = Clock::now();
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  const httplib::Result res = cli.Get("/hook/query?id=1");
  if (!res || res->status != 200 || res->body.rfind(R"({"code":0,)", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using RequestLimitsTest = testing::ApiServerTest;

TEST_F(RequestLimitsTest, ALargeBodyToARouteWithoutOneIsRefusedUnread) {
  const std::string chunk(1 << 20, 'z');
  auto refused = [&](const std::string& line) {
    RawClient client("127.0.0.2", port_);
    client.Send(line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n");
    return client.NextAnswer(testing::Scaled(5000ms));
  };
  // A first refusal before the first measure: a sanitizer's run-time sets
  // up much memory of its own the first time a thread does something.
  ASSERT_EQ(refused("POST /hook/query").rfind("HTTP/1.1 413 ", 0), 0u);
  const long before = ResidentKib();
  for (const char* line : {"POST /hook/query", "GET /hook/query?id=1", "PUT /nowhere", "POST /metrics",
                           "DELETE /healthz", "GET /hook/upload"}) {
    SCOPED_TRACE(line);
    RawClient client("127.0.0.2", port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(std::string(line) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n"));
    // The answer comes before a byte of the body is sent...
    const std::string answer = client.NextAnswer(testing::Scaled(5000ms));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
    // ...and what the client sends anyway is dropped, never kept.
    for (int i = 0; i < 40 && client.Send(chunk); ++i) {
    }
  }
  EXPECT_LT(ResidentKib() - before, 32 * 1024) << "resident memory grew from " << before << " KiB";

  // A body of no declared length is no body: answered at once, and what
  // follows is read as the next request.
  RawClient unsized("127.0.0.2", port_);
  unsized.Send("POST /hook/query HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(unsized.NextAnswer(testing::Scaled(5000ms)).rfind("HTTP/1.1 404 ", 0), 0u);
  unsized.Send(chunk.substr(0, 100) + "\r\n\r\n");
  EXPECT_EQ(unsized.NextAnswer(testing::Scaled(5000ms)).rfind("HTTP/1.1 400 ", 0), 0u);

  RawClient chunked("127.0.0.2", port_);
  chunked.Send("POST /hook/query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n");
  EXPECT_EQ(chunked.NextAnswer(testing::Scaled(5000ms)).rfind("HTTP/1.1 411 ", 0), 0u);
}

TEST_F(RequestLimitsTest, ASmallBodyIsAnsweredAndAnUnreadOneEndsTheConnection) {
  RawClient client("127.0.0.2", port_);
  // A body the framework reads for this method (no POST route here: 404);
  // the connection stays usable.
  client.Send("POST /hook/query HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'q'));
  std::string answer = client.NextAnswer(testing::Scaled(5000ms));
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
  EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("Connection: close")));
  // A client that waits for "100 Continue" before its small body gets it
  // once, and then its answer.
  client.Send("POST /hook/query HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n");
  EXPECT_EQ(client.NextAnswer(testing::Scaled(5000ms)), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send(std::string(2000, 'q'));
  answer = client.NextAnswer(testing::Scaled(5000ms));
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
  // A GET's body is not read by the framework: answered, then closed, so
  // the body is never taken for the next request.
  const std::string smuggled = "GET /nowhere HTTP/1.1\r\n\r\n";
  client.Send("GET /hook/query?id=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
              "\r\n\r\n" + smuggled);
  answer = client.NextAnswer(testing::Scaled(5000ms));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
  EXPECT_EQ(client.AnswerWithin(testing::Scaled(5000ms)), "");
}

TEST_F(RequestLimitsTest, AKeptAliveConnectionCarriesAHundredRequests) {
  RawClient client("127.0.0.2", port_);
  const std::string query = "GET /hook/query?id=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    if (i % 10 == 5) {
      // Pipelined, and split so that the rest comes after a pause: both
      // are answered in order.
      client.Send(query + query.substr(0, 10));
      std::this_thread::sleep_for(50ms);
      client.Send(query.substr(10));
      const std::string first = client.NextAnswer(testing::Scaled(5000ms));
      ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
      ++i;
    } else {
      client.Send(query);
    }
    const std::string answer = client.NextAnswer(testing::Scaled(5000ms));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    if (i < 100) {
      ASSERT_THAT(answer, ::testing::HasSubstr("Keep-Alive: timeout=5, max=100"));
    } else {
      EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
    }
  }
  EXPECT_EQ(client.AnswerWithin(testing::Scaled(5000ms)), "");  // closed after the hundredth
}

// 200 uploads from 100 addresses that keep sending 700 bytes a second, so
// that none ever falls below the minimum rate.
class SlowUploadTest : public testing::ApiServerTest {
 protected:
  void SetUp() override {
    services_.settings.server.UPLOAD_WORKERS = kUploadThreads;
    ApiServerTest::SetUp();
  }
  static constexpr int kUploadThreads = 8;
};

TEST_F(SlowUploadTest, SlowUploadsTakeOnlyTheUploadThreadsAndQueriesKeepTheirLatency) {
  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) {
    quiet.push_back(QueryMs(port_));
    ASSERT_GE(quiet.back(), 0) << "query " << i << " failed";
  }

  const std::string head =
      "POST /hook/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: 10000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.rpm\"\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (int i = 0; i < 200; ++i) {
    const std::string source = "127.0.3." + std::to_string(1 + i / 2);
    uploads.push_back(std::make_unique<RawClient>(source.c_str(), port_));
    ASSERT_TRUE(uploads.back()->connected());
    uploads.back()->Send(head);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string bytes(70, 'u');
    while (!stop) {
      for (auto& u : uploads) u->SendNow(bytes);
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return server_->BusyUploads() == size_t{kUploadThreads}; }, 10s))
      << server_->BusyUploads();

  std::vector<double> attacked;
  for (int i = 0; i < 40; ++i) {
    attacked.push_back(QueryMs(port_));
    ASSERT_GE(attacked.back(), 0) << "query " << i << " failed during the attack";
    std::this_thread::sleep_for(20ms);
  }
  // Every upload beyond the threads was told to come back later, and got
  // the answer whole while it was still sending.
  size_t refused = 0;
  for (auto& u : uploads) {
    u->ClosedByServer();
    if (u->answer().rfind("HTTP/1.1 503 ", 0) == 0) {
      ++refused;
      EXPECT_THAT(u->answer(), ::testing::HasSubstr("Retry-After: 10\r\n"));
    }
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(refused, uploads.size() - kUploadThreads);
  EXPECT_EQ(server_->BusyUploads(), size_t{kUploadThreads});

  const double quiet_ms = Median(quiet);
  const double attacked_ms = Median(attacked);
  EXPECT_LT(attacked_ms, std::max(4 * quiet_ms, 20.0 * testing::TimeScale()))
      << "median query " << quiet_ms << " ms before, " << attacked_ms << " ms during the attack";
  EXPECT_LT(*std::max_element(attacked.begin(), attacked.end()), 500.0 * testing::TimeScale());

  // The upload threads come free when their clients go.
  uploads.clear();
  EXPECT_TRUE(testing::WaitFor([&] { return server_->BusyUploads() == 0; }, 10s)) << server_->BusyUploads();
}

}  // namespace
}  // namespace trel
