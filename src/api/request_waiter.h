#pragma once
// Holds client connections on one thread until their next request has
// arrived as far as a worker needs it (request line and headers, and a small
// body whole; see request_triage.h), then hands each to `ready` (which
// answers it on a worker). A connection whose request does not arrive by its
// deadline gets 408; one whose request is refused by the triage gets its
// answer (431, 400, 411, 413) and is drained; one that stays idle after an
// answer past the keep-alive time is closed. So clients that send slowly, or
// not at all, never hold a thread that answers requests.
//
// The waiter also drains connections whose answer ended them: our side is
// shut and what the client still sends (the rest of a refused body) is read
// and dropped until it ends its side, is quiet for `linger_quiet`, or
// `linger_time` has passed. Closing with unread bytes would reset the
// connection, and a client still writing its body would lose the answer.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client_connection.h"
#include "api/client_limits.h"
#include "api/request_triage.h"

namespace trel {

class RequestWaiter {
 public:
  // Called with kAnswer or kUpload, on the waiter's thread.
  using Ready = std::function<void(ConnectionPtr, const Triage&)>;
  RequestWaiter(const ClientLimits& limits, TriageRules rules, Ready ready);
  ~RequestWaiter();
  RequestWaiter(const RequestWaiter&) = delete;
  RequestWaiter& operator=(const RequestWaiter&) = delete;

  // A new connection: its request is due within the header time-out.
  void AddNew(ConnectionPtr connection);
  // A connection whose answer went out: it may stay idle for the keep-alive
  // time, then its next request is due within the header time-out of its
  // first byte. Bytes already read ahead count.
  void AddKeptAlive(ConnectionPtr connection);
  // A connection whose answer (already sent) ends it: shut our side, drain,
  // close.
  void AddDraining(ConnectionPtr connection);
  // Closes every waiting connection and ends the thread; later additions are
  // dropped (closed).
  void Stop();
  size_t Waiting() const;

 private:
  void Add(ConnectionPtr connection);
  void Run();
  // Acts on what a connection has sent so far; false when it is done with
  // here (handed on, refused or closed).
  bool Advance(const ConnectionPtr& connection);
  // Reads what arrived; false when the connection is done with here.
  bool Receive(const ConnectionPtr& connection);
  bool Drain(const ConnectionPtr& connection);
  void StartDraining(const ConnectionPtr& connection);

  const ClientLimits limits_;
  const TriageRules rules_;
  const Ready ready_;
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<ConnectionPtr> incoming_;
  std::vector<ConnectionPtr> waiting_;  // the thread's own
  size_t waiting_count_ = 0;
  std::thread thread_;
};

}  // namespace trel
