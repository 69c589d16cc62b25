// The HTTP API on its own, for bench/api_bench.sh.
//
//   api_server_bench serve CONNINFO
//       serves the router on 127.0.0.1 (a free port, printed as "port N")
//       over the database CONNINFO, files under TREL_HOOK_ROOT
//   api_server_bench load PORT TARGET SECONDS CONNECTIONS
//       keep-alive GET load on 127.0.0.1:PORT TARGET; prints requests/s and
//       latency percentiles of the answers that came back with code 0
#include <httplib.h>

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

int Serve(const std::string& conninfo) {
  trel::Services services;
  auto db = trel::Db::Open(conninfo);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().what().c_str());
    return 1;
  }
  services.db = *db;
  trel::HttpServer server(services);
  auto port = server.Bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().what().c_str());
    return 1;
  }
  std::fprintf(stdout, "port %d\n", *port);
  std::fflush(stdout);
  return server.Serve() ? 0 : 1;
}

int Load(int port, const std::string& target, int seconds, int connections) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> failures{0};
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
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::printf("requests/s %.0f  ok %zu  failed %ld  p50 %.2f ms  p99 %.2f ms\n", all.size() / elapsed, all.size(),
              failures.load(), pct(0.5), pct(0.99));
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "load" && argc == 6) return Load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: %s serve CONNINFO\n"
               "       %s load PORT TARGET SECONDS CONNECTIONS\n",
               argv[0], argv[0]);
  return 2;
}
