#include "api/guarded_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "api/client_connection.h"
#include "api/client_gate.h"
#include "api/deadline_stream.h"
#include "api/request_waiter.h"
#include "core/logger.h"

namespace trel {
namespace {

using Clock = std::chrono::steady_clock;

enum class Next { kHere, kWaiter, kGone };

// After an answer: reads the connection's next request for at most `wait`.
// kHere when it is here as far as the triage wants (to be answered on this
// thread), kWaiter when the waiter must take over (not here yet, or to be
// refused or uploaded), kGone when the client closed.
Next AwaitNextRequest(ClientConnection& c, const TriageRules& rules, std::chrono::microseconds wait, Triage& out) {
  const auto until = Clock::now() + wait;
  char buf[16 * 1024];
  for (;;) {
    out = TriageRequest(c.buffered, rules);
    if (out.action == Triage::kAnswer) {
      MarkBodyEmpty(c.buffered, out);
      return Next::kHere;
    }
    if (out.action != Triage::kWait) return Next::kWaiter;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (left.count() <= 0) return Next::kWaiter;
    pollfd p{c.fd, POLLIN, 0};
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) return Next::kGone;
    if (n <= 0) continue;
    const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return Next::kGone;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Next::kGone;
    }
    c.buffered.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

// What one accept loop runs on: the gate, the waiter and the workers.
// Admission runs on the accept thread (it is quick and never blocks); when
// the loop ends, Stop closes the waiting connections and joins the workers
// (requests being answered finish, bounded by their deadlines).
class GuardedServer::Front {
 public:
  Front(GuardedServer& server, const ClientLimits& limits, TriageRules rules)
      : server_(server),
        limits_(limits),
        rules_(rules),
        gate_(ClientGate::Make(limits.max_connections_per_client)),
        workers_(std::make_unique<httplib::ThreadPool>(limits.workers)),
        uploads_(std::make_unique<httplib::ThreadPool>(limits.upload_workers)),
        waiter_(limits, std::move(rules), [this](ConnectionPtr c, const Triage& t) { Dispatch(std::move(c), t); }) {}

  void Stop() {
    waiter_.Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    workers_->shutdown();
    uploads_->shutdown();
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
  size_t BusyUploads() const { return busy_uploads_.load(); }

 private:
  void Dispatch(ConnectionPtr connection, const Triage& triage) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (triage.action != Triage::kUpload) {
      ++queued_;
      workers_->enqueue([this, connection = std::move(connection), triage] {
        --queued_;
        Answer(connection, triage, /*upload=*/false);
      });
      return;
    }
    if (busy_uploads_.load() >= limits_.upload_workers) {
      TLOG_DEBUG("HTTP {}:{}: all {} upload threads busy, refused", LogSafe(connection->ip), connection->port,
                 limits_.upload_workers);
      connection->Refuse("503 Service Unavailable",
                         fmt::format("Retry-After: {}\r\n", limits_.upload_retry_after.count()));
      waiter_.AddDraining(std::move(connection));
      return;
    }
    ++busy_uploads_;
    uploads_->enqueue([this, connection = std::move(connection), triage] {
      Answer(connection, triage, /*upload=*/true);
    });
  }

  // Answers a connection's request on a worker, and its next ones while they
  // follow at once; a connection that stays open goes back to the waiter.
  // An upload thread answers one request and gives its place back.
  void Answer(const ConnectionPtr& connection, Triage triage, bool upload) {
    for (;;) {
      bool ends = false;
      {
        DeadlineStream stream(*connection, limits_);
        const bool last = triage.close_after || connection->requests_served + 1 >= limits_.keep_alive_max_requests;
        bool closed = false;
        const bool answered = server_.process_request(stream, last, closed, nullptr);
        ++connection->requests_served;
        const bool sent = stream.Finish();
        if (!answered || !sent) {
          // Nothing (more) to say: the client timed out, went away or broke
          // the protocol; it gets no courtesy.
          if (upload) --busy_uploads_;
          return;
        }
        ends = closed || last || stream.answer_closes();
      }
      if (upload) --busy_uploads_;
      if (ends) {
        // The answer may leave part of the request unread (a refused body):
        // drain it before the close, so that the client gets the answer.
        waiter_.AddDraining(connection);
        return;
      }
      if (upload) {
        waiter_.AddKeptAlive(connection);
        return;
      }
      // While other requests wait for a worker, this one does not wait for
      // its connection's next.
      const auto wait = queued_.load() > 0 ? std::chrono::microseconds(0) : limits_.next_request_wait;
      switch (AwaitNextRequest(*connection, rules_, wait, triage)) {
        case Next::kHere: continue;
        case Next::kWaiter: waiter_.AddKeptAlive(connection); return;
        case Next::kGone: return;
      }
    }
  }

  GuardedServer& server_;
  const ClientLimits limits_;
  const TriageRules rules_;
  std::shared_ptr<ClientGate> gate_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::unique_ptr<httplib::ThreadPool> uploads_;
  std::atomic<size_t> busy_uploads_{0};
  std::atomic<size_t> queued_{0};  // requests waiting for a worker
  std::mutex mu_;
  bool stopping_ = false;
  RequestWaiter waiter_;  // last: its thread calls Dispatch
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
  // The framework writes these figures into every kept-alive answer.
  set_keep_alive_max_count(limits_.keep_alive_max_requests);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_timeout).count());
  new_task_queue = [this]() -> httplib::TaskQueue* {
    TriageRules rules;
    rules.max_header_bytes = limits_.max_header_bytes;
    rules.max_body_bytes = limits_.max_body_bytes;
    rules.large_body_routes = large_body_routes_;
    auto front = std::make_shared<Front>(*this, limits_, std::move(rules));
    {
      std::lock_guard<std::mutex> lock(front_mu_);
      front_ = front;
    }
    return new FrontQueue([front] { front->Stop(); });
  };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::AllowLargeBody(std::string method, std::string path) {
  large_body_routes_.push_back({std::move(method), std::move(path)});
}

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

size_t GuardedServer::BusyUploads() const {
  const std::shared_ptr<Front> front = CurrentFront();
  return front ? front->BusyUploads() : 0;
}

}  // namespace trel
