// The HTTP API on its own, for bench/api_bench.sh.
//
//   api_server_bench serve CONNINFO
//       serves the router on 127.0.0.1 (a free port, printed as "port N")
//       over the database CONNINFO, files under TREL_HOOK_ROOT
//   api_server_bench load PORT TARGET SECONDS CONNECTIONS
//       keep-alive GET load on 127.0.0.1:PORT TARGET; prints requests/s and
//       latency percentiles of the answers that came back with code 0
//   api_server_bench slow PORT CLIENTS SECONDS
//       CLIENTS connections from 127.0.2.x (8 per address), half trickling a
//       request's headers, half an upload's body, one byte every 2 s; prints
//       how many the server had cut when SECONDS are over
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "pipeline/services.h"
#include "store/db.h"

namespace {

// Returns 1 when the database or the port can't be had, and otherwise only once server.Serve() has
// come back.
int Serve(const std::string& conninfo) {
  trel::Services services;
  auto db = trel::Db::Open(conninfo);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().what().c_str());
    return 1;
  }
  services.db = *db;
  trel::HttpServer server(services);
  // Port 0 lets the kernel pick a free port, so the caller can learn the number only from the line
  // printed below.
  auto port = server.Bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().what().c_str());
    return 1;
  }
  std::fprintf(stdout, "port %d\n", *port);
  // Stdout is fully buffered when it goes to a pipe or a file. Without this flush the port line
  // could sit in the buffer while Serve() runs, and a script waiting for it would hang.
  std::fflush(stdout);
  return server.Serve() ? 0 : 1;
}

// Closed-loop load: each thread owns one client and sends its next request only after the previous
// answer, so a slower server also receives fewer requests. Exits with 1 if even one request
// failed.
int Load(int port, const std::string& target, int seconds, int connections) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> failures{0};
  // One slot per thread, sized before the threads start. Each thread appends to its own slot only,
  // so the slots need no lock; just the failure count is shared, and it is atomic.
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // The deadline is tested only between requests, so one in flight runs past it. That is why
      // the rate below is divided by the measured time and not by the seconds asked for.
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        auto res = cli.Get(target);
        const auto t1 = Clock::now();
        // A 200 alone is not enough: the body must also begin with code 0. Failed requests leave
        // no latency sample, so they don't pull the percentiles down.
        if (res && res->status == 200 && res->body.rfind("{\"code\":0,", 0) == 0) {
          latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by rank, rounding down, without interpolation. With 200 samples p99 is index
  // 0.99 * 199 = 197.01, so element 197; with none it is 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::printf("requests/s %.0f  ok %zu  failed %ld  p50 %.2f ms  p99 %.2f ms\n", all.size() / elapsed, all.size(),
              failures.load(), pct(0.5), pct(0.99));
  return failures.load() == 0 ? 0 : 1;
}

// Opens all connections first, then sends one byte on each in every pass and counts those that
// turn out closed. The exit code is 0 however many were cut.
int Slow(int port, int clients, int seconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const std::string source = "127.0.2." + std::to_string(1 + i / 8);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A failed connect is left out of fds, so the "connected" figure in the report can be lower
    // than the number of clients asked for.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      continue;
    }
    // Odd connections send a complete header now, so their later bytes count towards the 100000
    // byte body. Even ones send nothing yet, and their bytes form a request line that never ends.
    if (i % 2) {
      const std::string head = "POST /hook/upload HTTP/1.1\r\nHost: b\r\nContent-Length: 100000\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    fds.push_back(fd);
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  size_t cut = 0;
  std::vector<bool> done(fds.size(), false);
  while (Clock::now() < end) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole process.
      if (::send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        done[i] = true;
        ++cut;
        continue;
      }
      pollfd p{fds[i], POLLIN, 0};
      // The zero timeout keeps one quiet connection from delaying the others. Any answer is
      // drained first, because the end of the stream only shows behind the data; a recv of 0 then
      // means the server closed, while an open idle connection gives -1.
      if (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        while (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        if (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) == 0) {
          done[i] = true;
          ++cut;
        }
      }
    }
    // The end is checked once per pass, so the run can overshoot: with 5 seconds the passes start
    // at about 0, 2 and 4, and the loop leaves at about 6.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::printf("slow clients: %zu connected, %zu cut by the server within %d s\n", fds.size(), cut, seconds);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "load" && argc == 6) return Load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "slow" && argc == 5) return Slow(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: %s serve CONNINFO\n"
               "       %s load PORT TARGET SECONDS CONNECTIONS\n"
               "       %s slow PORT CLIENTS SECONDS\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
