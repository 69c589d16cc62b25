// Clients that send slowly, not at all, too much, or too often: the server's
// deadlines, header limit and per-address connection cap, over real sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_server.h"
#include "support/raw_client.h"
#include "support/wait_for.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::RawClient;

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class SlowClientTest : public testing::ApiServerTest {
 protected:
  void SetUp() override {
    ServerSettings& server = services_.settings.server;
    server.REQUEST_HEADER_TIMEOUT = header_timeout_s_;
    server.REQUEST_BODY_TIMEOUT = 1;
    server.REQUEST_BODY_MIN_RATE = 1000;
    server.MAX_CONNS_PER_CLIENT = 8;
    ApiServerTest::SetUp();
  }
  int header_timeout_s_ = 1;

  static const std::string& Query() {
    static const std::string q = "GET /hook/query?id=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    return q;
  }
};

TEST_F(SlowClientTest, EachLimitCutsItsClientWithItsAnswer) {
  const auto limit = testing::Scaled(5s);
  struct Case {
    const char* what;
    std::string first;  // sent at once
    std::string trickle;  // then one byte every 300 ms
    const char* answer_starts;  // "" when the server just closes
  };
  const std::string body_head =
      "POST /hook/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: 100000\r\n\r\n";
  const Case cases[] = {
      {"nothing sent", "", "", "HTTP/1.1 408"},
      {"request line trickles", "", std::string("GET /hook/query?id=1 HTTP/1.1\r\nHost: x\r\n"), "HTTP/1.1 408"},
      {"headers never end", "GET /hook/query?id=1 HTTP/1.1\r\n", std::string(200, 'a'), "HTTP/1.1 408"},
      {"headers too large", "GET /hook/query?id=1 HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'), "",
       "HTTP/1.1 431"},
      {"body trickles", body_head + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.rpm\"\r\n\r\n",
       std::string(200, 'b'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client("127.0.0.1", port_);
    ASSERT_TRUE(client.connected());
    if (!c.first.empty()) client.Send(c.first);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (char ch : c.trickle) {
        if (stop || !client.Send(std::string_view(&ch, 1))) break;
        std::this_thread::sleep_for(300ms);
      }
    });
    const auto start = Clock::now();
    const std::string answer = client.AnswerWithin(limit);
    const auto took = Clock::now() - start;
    stop = true;
    trickle.join();
    EXPECT_LT(took, limit) << "the connection was not cut";
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer.substr(0, 200);
  }
  // The cut upload left no file behind.
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(HookRoot(), ec)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

// Connections that stay open long enough to count them.
class ClientCapTest : public SlowClientTest {
 protected:
  ClientCapTest() { header_timeout_s_ = 60; }
};

TEST_F(ClientCapTest, OneAddressHoldsOnlyItsShareOfConnections) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>("127.0.0.3", port_));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(testing::WaitFor([&] { return server_->OpenConnectionsFrom("127.0.0.3") == 8; }, 5s));
  RawClient ninth("127.0.0.3", port_);
  EXPECT_EQ(ninth.AnswerWithin(2s).rfind("HTTP/1.1 503", 0), 0u);

  // Another address is served meanwhile, and a freed place can be taken again.
  RawClient other("127.0.0.4", port_);
  other.Send(Query());
  EXPECT_EQ(other.AnswerWithin(5s).rfind("HTTP/1.1 200", 0), 0u);
  held.pop_back();
  ASSERT_TRUE(testing::WaitFor([&] { return server_->OpenConnectionsFrom("127.0.0.3") == 7; }, 5s));
  RawClient again("127.0.0.3", port_);
  again.Send(Query());
  const std::string answer = again.AnswerWithin(5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 100);
}

TEST_F(SlowClientTest, TricklingClientsHoldNoThreadThatAnswersOthers) {
  {
    // The server is listening (its workers started) once it has answered.
    httplib::Client cli("127.0.0.1", port_);
    ASSERT_TRUE(cli.Get("/hook/query?id=1"));
  }
  const size_t threads_before = CountEntries("/proc/self/task");
  const size_t fds_before = CountEntries("/proc/self/fd");
  // 200 clients from 25 addresses (8 each, the cap), trickling headers or
  // bodies; a body is answered only once its headers are whole, so those
  // take workers until their rate runs out.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 8);
    slow.push_back(std::make_unique<RawClient>(source.c_str(), port_));
    if (i % 2) {
      slow.back()->Send("POST /hook/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    }
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->Send("a");
      std::this_thread::sleep_for(500ms);
    }
  });
  std::vector<double> latencies_ms;
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(5);
    const httplib::Result res = cli.Get("/hook/query?id=1");
    ASSERT_TRUE(res) << "query " << i << " failed: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  trickle.join();
  // Every slow client is cut at its deadline.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        for (auto& c : slow) {
          if (!c->ClosedByServer()) return false;
        }
        return true;
      },
      10s));
  slow.clear();
  EXPECT_TRUE(testing::WaitFor([&] { return server_->WaitingConnections() == 0; }, 5s));
  // Threads and descriptors are back where they were (the workers start
  // with the server).
  EXPECT_TRUE(testing::WaitFor([&] { return CountEntries("/proc/self/fd") <= fds_before; }, 5s))
      << CountEntries("/proc/self/fd") << " > " << fds_before;
  EXPECT_LE(CountEntries("/proc/self/task"), threads_before);
}

}  // namespace
}  // namespace trel
