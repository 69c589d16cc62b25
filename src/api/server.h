#pragma once
// The HTTP server: routes, middleware and the listener.
//
//   RunHttpServer(services);            // start-up: serve on 0.0.0.0:server.PORT until the process ends
//
//   HttpServer server(services);        // tests: build the router...
//   int port = *server.Bind("127.0.0.1", 0);
//   std::thread t([&] { server.Serve(); });
//   ...
//   server.Stop(); t.join();

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

#include "api/http_fwd.h"

namespace trel {

struct Services;
struct HttpServerTestAccess;

class HttpServer {
 public:
  // Builds the router (InitRouter): the middleware chain (request logger,
  // recovery, Cors; Cors again for /hook) and the routes POST /hook/upload
  // and GET /hook/query. Prints the route table to standard output.
  explicit HttpServer(Services& services);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket; port 0 picks a free port. Returns the port.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop(); blocks.
  bool Serve();
  void Stop();

  // Connections waiting for their request headers; connections open from
  // one client address.
  size_t WaitingConnections() const;
  size_t OpenConnectionsFrom(const std::string& ip) const;
  // Upload threads answering now.
  size_t BusyUploads() const;

 private:
  friend struct HttpServerTestAccess;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Adds a GET route wrapped like the /hook routes (recovery, Cors).
  void AddGetRoute(const std::string& path, Handler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The routes and their handler names, as printed when the router is built.
std::string RouteTable();

// Serves HTTP on "0.0.0.0:<server.PORT>" (8080 when the setting is empty)
// for the life of the process. A listener that cannot be opened prints the
// error to standard error and ends the process with status 1.
void RunHttpServer(Services& services);

}  // namespace trel
