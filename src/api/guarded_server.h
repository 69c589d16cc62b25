#pragma once
// The HTTP library's server with the client limits enforced. The accept loop
// only admits a connection (at most `max_connections_per_client` per client
// address; more get 503) and hands it to the request waiter, one thread that
// holds every connection until its request has arrived as far as needed
// (request line, headers and a small body; see request_triage.h). Only then
// does a worker answer it. Requests to the routes that take a large body (the
// upload) are answered on threads of their own, at most `upload_workers` at
// once (one more gets 503 with Retry-After), with the body held to its
// minimum rate; so uploads, however slow, never take the threads that answer
// everything else. An answered connection that stays open goes back to the
// waiter, so an idle keep-alive connection holds no worker either.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "api/client_limits.h"
#include "api/request_triage.h"

namespace trel {

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ClientLimits& limits);
  ~GuardedServer() override;

  // Requests of `method` to exactly `path` may carry a body of any size:
  // their handler reads it (on an upload thread) and limits it. Call before
  // listening.
  void AllowLargeBody(std::string method, std::string path);

  // Connections waiting for their request (or being drained); connections
  // open per address; upload threads busy.
  size_t WaitingConnections() const;
  size_t OpenConnectionsFrom(const std::string& ip) const;
  size_t BusyUploads() const;

 private:
  class Front;
  bool process_and_close_socket(socket_t sock) override;
  std::shared_ptr<Front> CurrentFront() const;

  const ClientLimits limits_;
  std::vector<LargeBodyRoute> large_body_routes_;
  mutable std::mutex front_mu_;
  std::shared_ptr<Front> front_;  // of the running (or last) accept loop
};

}  // namespace trel
