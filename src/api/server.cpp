#include "api/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>

#include "api/client_limits.h"
#include "api/cors.h"
#include "api/guarded_server.h"
#include "api/handlers.h"
#include "api/middleware.h"
#include "api/operator_view.h"
#include "api/overview.h"
#include "api/ui_assets.h"
#include "api/ui_page.h"
#include "api/workflow_view.h"
#include "core/exit_process.h"
#include "core/logger.h"
#include "pipeline/services.h"

namespace trel {
namespace {

constexpr const char* kDefaultPort = "8080";

struct Route {
  const char* method;
  const char* path;
  const char* handler;
  int handlers;  // in the chain: logger, recovery, Cors, (the /hook group's Cors,) the handler
};
constexpr Route kRoutes[] = {
    {"POST", "/hook/upload", "UploadHook", 5},
    {"GET", "/hook/query", "QueryHook", 5},
    {"GET", "/metrics", "MetricsAnswer", 4},
    {"GET", "/healthz", "HealthAnswer", 4},
    {"GET", "/hook/overview", "OverviewAnswer", 5},
    {"GET", "/hook/failures", "RecentFailuresAnswer", 5},
    {"GET", "/hook/workflow", "WorkflowAnswer", 5},
    {"GET", "/ui", "UiRedirect", 4},
    {"GET", "/ui/*", "UiAnswer", 4},
};

}  // namespace

std::string RouteTable() {
  std::string out;
  for (const Route& r : kRoutes) {
    out += fmt::format("[HTTP-debug] {:<6} {:<25} --> trel::{} ({} handlers)\n", r.method, r.path, r.handler,
                       r.handlers);
  }
  return out;
}

struct HttpServer::Impl {
  using Handler = HttpServer::Handler;
  Services& services;
  AllowedOrigins origins;
  GuardedServer server;
  std::atomic<bool> serving{false};
  int listen_socket = -1;

  explicit Impl(Services& s)
      : services(s),
        origins(SplitList(s.settings.server.ALLOW_ORIGINS)),
        server(ClientLimitsFrom(s.settings.server)) {}

  void AddGet(const std::string& path, Handler handler) {
    server.Get(path, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      WithRecovery(req, res, [&] {
        Cors(req, res, origins);
        handler(req, res);
      });
    });
  }

  void InitRouter() {
    DescribeServiceMetrics();
    // Answers go out in more than one write; without this, Nagle's algorithm
    // and the client's delayed ACK hold every keep-alive answer for ~40 ms.
    server.set_tcp_nodelay(true);
    // SO_REUSEADDR only: a second server on a port in use must fail to
    // listen, not share the port (SO_REUSEPORT). The socket is kept so its
    // backlog can be raised once it listens.
    server.set_socket_options([this](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_socket = sock;
    });

    // 1. request logger: the line is written once the answer is out.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) { AccessLog(req, res); });
    // 2. recovery, for anything that escapes outside a handler's own guard.
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      Recover(req, res, ep);
    });
    // 3. Cors for every request, before routing: OPTIONS is answered here.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      MarkRequestStart(req);
      bool handled = false;
      WithRecovery(req, res, [&] {
        if (Cors(req, res, origins)) {
          handled = true;
        } else if (req.method == "HEAD") {
          // No route answers HEAD (the framework would map it onto GET).
          res.status = 404;
          handled = true;
        }
      });
      if (res.status == 500) handled = true;
      return handled ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
    });

    // 4. the /hook group: Cors again, then the handler, under recovery. The
    // upload reads (and limits) its own body, on an upload thread.
    server.AllowLargeBody("POST", "/hook/upload");
    server.Post("/hook/upload",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  WithRecovery(req, res, [&] {
                    Cors(req, res, origins);
                    UploadHook(services, req, res, reader);
                  });
                });
    AddGet("/hook/query", [this](const httplib::Request& req, httplib::Response& res) { QueryHook(services, req, res); });
    AddGet("/metrics", [this](const httplib::Request& req, httplib::Response& res) { MetricsAnswer(services, req, res); });
    AddGet("/healthz", [this](const httplib::Request& req, httplib::Response& res) { HealthAnswer(services, req, res); });
    // The web page and the read-only JSON behind it.
    AddGet("/hook/overview", [this](const httplib::Request& req, httplib::Response& res) { OverviewAnswer(services, req, res); });
    AddGet("/hook/failures", [this](const httplib::Request& req, httplib::Response& res) { RecentFailuresAnswer(services, req, res); });
    AddGet("/hook/workflow", [this](const httplib::Request& req, httplib::Response& res) { WorkflowAnswer(services, req, res); });
    AddGet("/ui", UiRedirect);
    for (const UiAsset& asset : UiAssets()) {
      AddGet(RoutePatternOf(asset.path), [&asset](const httplib::Request& req, httplib::Response& res) { UiAnswer(asset, req, res); });
    }

    const std::string table = RouteTable();
    std::fwrite(table.data(), 1, table.size(), stdout);
    std::fflush(stdout);
  }
};

HttpServer::HttpServer(Services& services) : impl_(std::make_unique<Impl>(services)) { impl_->InitRouter(); }

HttpServer::~HttpServer() { Stop(); }

void HttpServer::AddGetRoute(const std::string& path, Handler handler) { impl_->AddGet(path, std::move(handler)); }

Result<int> HttpServer::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound > 0) {
    // The framework listens with a backlog of 5, which drops connections
    // when a few dozen clients connect at once.
    if (impl_->listen_socket >= 0) ::listen(impl_->listen_socket, SOMAXCONN);
    return bound;
  }
  const int err = errno;
  return Fail(fmt::format("listen tcp {}:{}: bind: {}", host, port, err ? std::strerror(err) : "failed"));
}

bool HttpServer::Serve() {
  impl_->serving = true;
  const bool stopped = impl_->server.listen_after_bind();
  impl_->serving = false;
  return stopped;
}

void HttpServer::Stop() {
  if (!impl_ || !impl_->serving) return;
  // Serve() may not have reached its accept loop yet; stopping before it
  // runs would be lost.
  for (int i = 0; i < 5000 && impl_->serving && !impl_->server.is_running(); ++i) usleep(1000);
  impl_->server.stop();
}

size_t HttpServer::WaitingConnections() const { return impl_->server.WaitingConnections(); }

size_t HttpServer::OpenConnectionsFrom(const std::string& ip) const { return impl_->server.OpenConnectionsFrom(ip); }

size_t HttpServer::BusyUploads() const { return impl_->server.BusyUploads(); }

void RunHttpServer(Services& services) {
  const std::string port_text = services.settings.server.PORT.empty() ? kDefaultPort : services.settings.server.PORT;
  const std::string address = "0.0.0.0:" + port_text;

  auto die = [&](const std::string& why) {
    std::fprintf(stderr, "[HTTP-debug] [ERROR] %s\n", why.c_str());
    ExitProcess(1);
  };

  int port = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    die(fmt::format("listen tcp {}: unknown port", address));
  }

  HttpServer server(services);
  Result<int> bound = server.Bind("0.0.0.0", port);
  if (!bound) die(bound.error().what());
  std::fprintf(stdout, "[HTTP-debug] Listening and serving HTTP on 0.0.0.0:%d\n", *bound);
  std::fflush(stdout);
  if (!server.Serve()) die(fmt::format("serve tcp {}: the listener stopped", address));
}

}  // namespace trel
