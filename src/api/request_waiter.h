#pragma once
// Holds client connections on one thread until their next request's line and
// headers have arrived whole, then hands each to `ready` (which answers it on
// a worker). A connection whose headers do not arrive by its deadline gets
// 408, one whose headers grow past the limit gets 431, and one that stays
// idle after an answer past the keep-alive time is closed. So clients that
// send slowly, or not at all, never hold a thread that answers requests.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client_connection.h"
#include "api/client_limits.h"

namespace trel {

class RequestWaiter {
 public:
  using Ready = std::function<void(ConnectionPtr)>;
  RequestWaiter(const ClientLimits& limits, Ready ready);
  ~RequestWaiter();
  RequestWaiter(const RequestWaiter&) = delete;
  RequestWaiter& operator=(const RequestWaiter&) = delete;

  // A new connection: its headers are due within the header time-out.
  void AddNew(ConnectionPtr connection);
  // A connection whose answer went out: it may stay idle for the keep-alive
  // time, then its next request's headers are due within the header
  // time-out of its first byte. Bytes already read ahead count.
  void AddKeptAlive(ConnectionPtr connection);
  // Closes every waiting connection and ends the thread; later additions are
  // dropped (closed).
  void Stop();
  size_t Waiting() const;

 private:
  void Add(ConnectionPtr connection);
  void Run();
  // Reads what arrived; false when the connection is done with (closed,
  // refused or handed on).
  bool Receive(const ConnectionPtr& connection);

  const ClientLimits limits_;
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
