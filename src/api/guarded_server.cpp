#include "api/guarded_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "api/client_connection.h"
#include "api/client_gate.h"
#include "api/deadline_stream.h"
#include "api/request_waiter.h"
#include "core/logger.h"

namespace trel {
// What one accept loop runs on: the gate, the waiter and the workers.
// Admission runs on the accept thread (it is quick and never blocks); when
// the loop ends, Stop closes the waiting connections and joins the workers
// (requests being answered finish, bounded by their deadlines).
class GuardedServer::Front {
 public:
  Front(GuardedServer& server, const ClientLimits& limits)
      : server_(server),
        limits_(limits),
        gate_(ClientGate::Make(limits.max_connections_per_client)),
        workers_(std::make_unique<httplib::ThreadPool>(limits.workers)),
        waiter_(limits, [this](ConnectionPtr c) { Dispatch(std::move(c)); }) {}

  void Stop() {
    waiter_.Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    workers_->shutdown();
  }

  void Admit(int fd) {
    std::string ip;
    int port = 0;
    if (!SocketAddress(fd, /*peer=*/true, ip, port)) {
      ::close(fd);
      return;
    }
    ClientGate::Slot slot = gate_->Admit(ip);
    auto connection = std::make_shared<ClientConnection>(fd, ip, port, slot);
    if (!slot) {
      TLOG_DEBUG("HTTP {}:{}: over {} connections from this address, refused", LogSafe(ip), port,
                 limits_.max_connections_per_client);
      connection->Refuse("503 Service Unavailable");
      return;
    }
    waiter_.AddNew(std::move(connection));
  }

  size_t Waiting() const { return waiter_.Waiting(); }
  size_t OpenFrom(const std::string& ip) const { return gate_->OpenFrom(ip); }

 private:
  void Dispatch(ConnectionPtr connection) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    workers_->enqueue([this, connection = std::move(connection)] { Answer(connection); });
  }

  // One request on a worker; a connection that stays open goes back to the
  // waiter for its next one.
  void Answer(const ConnectionPtr& connection) {
    DeadlineStream stream(*connection, limits_);
    const bool last = connection->requests_served + 1 >= limits_.keep_alive_max_requests;
    bool closed = false;
    const bool answered = server_.process_request(stream, last, closed, nullptr);
    ++connection->requests_served;
    if (answered && !closed && !last && !stream.failed() && !stream.answer_closes()) {
      waiter_.AddKeptAlive(connection);
      return;
    }
    // An answer that ends the connection may leave part of the request
    // unread (a body refused over the limit): drain it before the close, so
    // the client gets the answer. (A client that timed out gets no such
    // courtesy.)
    if (answered && !stream.failed()) {
      connection->Linger(limits_.linger_time, limits_.linger_quiet);
    }
  }

  GuardedServer& server_;
  const ClientLimits limits_;
  std::shared_ptr<ClientGate> gate_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  RequestWaiter waiter_;
  std::mutex mu_;
  bool stopping_ = false;
};

namespace {

// The accept loop's task queue: it runs each accepted socket's task at once
// and stops the front when the loop ends.
class FrontQueue : public httplib::TaskQueue {
 public:
  explicit FrontQueue(std::function<void()> stop) : stop_(std::move(stop)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { stop_(); }

 private:
  std::function<void()> stop_;
};

}  // namespace

GuardedServer::GuardedServer(const ClientLimits& limits) : limits_(limits) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    auto front = std::make_shared<Front>(*this, limits_);
    {
      std::lock_guard<std::mutex> lock(front_mu_);
      front_ = front;
    }
    return new FrontQueue([front] { front->Stop(); });
  };
}

GuardedServer::~GuardedServer() = default;

std::shared_ptr<GuardedServer::Front> GuardedServer::CurrentFront() const {
  std::lock_guard<std::mutex> lock(front_mu_);
  return front_;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  CurrentFront()->Admit(sock);
  return true;
}

size_t GuardedServer::WaitingConnections() const {
  const std::shared_ptr<Front> front = CurrentFront();
  return front ? front->Waiting() : 0;
}

size_t GuardedServer::OpenConnectionsFrom(const std::string& ip) const {
  const std::shared_ptr<Front> front = CurrentFront();
  return front ? front->OpenFrom(ip) : 0;
}

}  // namespace trel
