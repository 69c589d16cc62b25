// The HTTP API on its own, for bench/api_bench.sh.
//
//   api_server_bench serve CONNINFO
//       serves the router on 127.0.0.1 (a free port, printed as "port N")
//       over the database CONNINFO, files under TREL_HOOK_ROOT
//   api_server_bench load PORT TARGET SECONDS CONNECTIONS
//       keep-alive GET load on 127.0.0.1:PORT TARGET; prints requests/s and
//       latency percentiles of the answers that came back with code 0
//   api_server_bench slow PORT CLIENTS SECONDS
//       CLIENTS uploads from 127.0.2.x (2 per address), each sending its body
//       at 700 bytes a second, above the minimum rate; prints how many the
//       server answered 503 (all upload threads busy) and how many it was
//       still reading when SECONDS are over
//   api_server_bench statement
//       prints the statement behind GET /hook/query ($1: the workflow id)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "store/hook_task_brief.h"

namespace {

// Blocks in server.Serve() for as long as the server runs. Returns 1 if the database can't be
// opened, the port can't be bound or Serve() reports failure.
int Serve(const std::string& conninfo) {
  trel::Services services;
  auto db = trel::Db::Open(conninfo);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().what().c_str());
    return 1;
  }
  services.db = *db;
  trel::HttpServer server(services);
  // Port 0 lets the kernel pick a free port; the result holds the one actually bound.
  auto port = server.Bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().what().c_str());
    return 1;
  }
  std::fprintf(stdout, "port %d\n", *port);
  // Stdout is fully buffered when it is a pipe or file, so without the flush a script waiting for
  // the port line would see nothing while Serve() blocks.
  std::fflush(stdout);
  return server.Serve() ? 0 : 1;
}

// Closed loop: each thread sends its next request only after the previous answer, so at most
// `connections` requests are in flight and a slower server also lowers the offered load.
int Load(int port, const std::string& target, int seconds, int connections) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> failures{0};
  // One inner vector per thread, sized before any thread starts, so the pushes need no lock; they
  // are merged only after the joins.
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        auto res = cli.Get(target);
        const auto t1 = Clock::now();
        // rfind from position 0 is a prefix test: a 200 whose body starts with another code counts
        // as failed, and its time stays out of the percentiles.
        if (res && res->status == 200 && res->body.rfind("{\"code\":0,", 0) == 0) {
          latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Measured after the joins because the deadline is checked only between requests: the last ones
  // may end after it.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The index is rounded down: with 200 samples p99 takes 0.99 * 199 = 197.01, so all[197]. No
  // samples give 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::printf("requests/s %.0f  ok %zu  failed %ld  p50 %.2f ms  p99 %.2f ms\n", all.size() / elapsed, all.size(),
              failures.load(), pct(0.5), pct(0.99));
  return failures.load() == 0 ? 0 : 1;
}

// One thread drives all the sockets in turn. The result is 0 whatever the counts are; judging them
// is left to the caller.
int Slow(int port, int clients, int seconds) {
  using Clock = std::chrono::steady_clock;
  // The announced 100,000,000 bytes would take over 39 hours at 700 bytes a second, so in a run of
  // ordinary length the server keeps waiting for more body.
  const std::string head =
      "POST /hook/upload HTTP/1.1\r\nHost: b\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: 100000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.rpm\"\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const std::string source = "127.0.2." + std::to_string(1 + i / 2);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      // Clients that fail to connect drop out here, so the connected count printed at the end can
      // be below CLIENTS.
      continue;
    }
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  // 70 bytes a round with a 100 ms pause between rounds make about 700 bytes a second.
  const std::string bytes(70, 'u');
  std::vector<std::string> answers(fds.size());
  std::vector<bool> closed(fds.size(), false);
  while (Clock::now() < end) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      (void)::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      char buf[4096];
      for (;;) {
        // Reads until nothing is pending, without waiting, so that a silent connection can't hold
        // up the sends on the others.
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          answers[i].append(buf, static_cast<size_t>(n));
          continue;
        }
        // 0 means the server closed its side; EAGAIN only means no data yet. errno is consulted
        // only for a negative n, as it is not set otherwise.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed[i] = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  size_t refused = 0, reading = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (answers[i].rfind("HTTP/1.1 503", 0) == 0) ++refused;
    // An upload answered with another status, or closed without an answer, is in neither count, so
    // the two need not add up to the connected total.
    if (answers[i].empty() && !closed[i]) ++reading;
  }
  std::printf("slow uploads: %zu connected, %zu answered 503 (Retry-After), %zu still being read after %d s\n",
              fds.size(), refused, reading, seconds);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A known mode with the wrong number of arguments falls through to the usage text and exit code
  // 2, distinct from the 1 of a failed run.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "load" && argc == 6) return Load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "slow" && argc == 5) return Slow(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "statement" && argc == 2) {
    std::printf("%s\n", trel::HookTaskBriefQuery().c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s serve CONNINFO\n"
               "       %s load PORT TARGET SECONDS CONNECTIONS\n"
               "       %s slow PORT CLIENTS SECONDS\n"
               "       %s statement\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
