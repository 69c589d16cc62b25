#pragma once
// The HTTP library's server with the client limits enforced. The accept loop
// only admits a connection (at most `max_connections_per_client` per client
// address; more get 503) and hands it to the request waiter, one thread that
// holds every connection until its request line and headers are whole; only
// then does a worker answer it, with the body held to its minimum rate. An
// answered connection that stays open goes back to the waiter, so an idle
// keep-alive connection holds no worker either.

#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "api/client_limits.h"

namespace trel {

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ClientLimits& limits);
  ~GuardedServer() override;

  // Connections waiting for their headers; connections open per address.
  size_t WaitingConnections() const;
  size_t OpenConnectionsFrom(const std::string& ip) const;

 private:
  class Front;
  bool process_and_close_socket(socket_t sock) override;
  std::shared_ptr<Front> CurrentFront() const;

  const ClientLimits limits_;
  mutable std::mutex front_mu_;
  std::shared_ptr<Front> front_;  // of the running (or last) accept loop
};

}  // namespace trel
