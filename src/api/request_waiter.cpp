/*
 * Runs one poll loop over the connections that are waiting for a request's headers. Other threads
 * put connections into incoming_ under the mutex and wake the loop through an eventfd; the loop
 * moves them to waiting_, which it alone touches and so reads without the lock. Each pass expires
 * late connections, polls until the nearest deadline and reads from the sockets that have events.
 * A connection leaves the list when it is handed to ready_, refused, or closed by the client. Stop
 * ends the loop and joins the thread.
 */
#include "api/request_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/logger.h"

namespace trel {
namespace {

using Clock = std::chrono::steady_clock;

void Wake(int fd) {
  // An eventfd takes writes of exactly eight bytes and adds them to its counter, so several wakes
  // before a read merge into one.
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace

RequestWaiter::RequestWaiter(const ClientLimits& limits, Ready ready)
    : limits_(limits), ready_(std::move(ready)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the constructor body, when all members are initialized, because Run uses them at
  // once.
  thread_ = std::thread([this] { Run(); });
}

RequestWaiter::~RequestWaiter() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RequestWaiter::AddNew(ConnectionPtr connection) {
  connection->request_started = false;
  connection->deadline = Clock::now() + limits_.header_timeout;
  Add(std::move(connection));
}

void RequestWaiter::AddKeptAlive(ConnectionPtr connection) {
  // Bytes read ahead mean the next request has already begun, so the shorter wait for headers
  // applies instead of the idle time.
  connection->request_started = !connection->buffered.empty();
  connection->deadline =
      Clock::now() + (connection->request_started ? limits_.header_timeout : limits_.keep_alive_timeout);
  if (connection->HeadersComplete()) {
    // A pipelined request is already here whole.
    ready_(std::move(connection));
    return;
  }
  Add(std::move(connection));
}

void RequestWaiter::Add(ConnectionPtr connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;  // dropped: closed with the last reference
    incoming_.push_back(std::move(connection));
    ++waiting_count_;
  }
  // If the loop is between taking incoming_ and calling poll, the eventfd stays readable and poll
  // returns at once, so the new connection is not left until the next deadline.
  Wake(wake_fd_);
}

// Must not be called from the waiter's own thread, and so not from a ready_ called by Receive,
// since the join would wait for itself.
void RequestWaiter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  Wake(wake_fd_);
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  incoming_.clear();
  waiting_count_ = 0;
}

size_t RequestWaiter::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_count_;
}

bool RequestWaiter::Receive(const ConnectionPtr& c) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;  // the client went away
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    // The first byte of a request switches the deadline from idle time to header time. Later bytes
    // do not extend it, so a client sending one byte at a time still runs out.
    if (!c->request_started) {
      c->request_started = true;
      c->deadline = Clock::now() + limits_.header_timeout;
    }
    c->buffered.append(buf, static_cast<size_t>(n));
    // Checked before the size limit, because a complete head may be followed by body bytes in the
    // same buffer; the limit applies to heads still unfinished.
    if (c->HeadersComplete()) {
      ready_(c);
      return false;
    }
    if (c->buffered.size() > limits_.max_header_bytes) {
      TLOG_DEBUG("HTTP {}:{}: request headers over {} bytes, refused", c->ip, c->port, limits_.max_header_bytes);
      c->Refuse("431 Request Header Fields Too Large");
      return false;
    }
  }
  return true;
}

void RequestWaiter::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) break;
      for (ConnectionPtr& c : incoming_) waiting_.push_back(std::move(c));
      incoming_.clear();
    }
    const Clock::time_point now = Clock::now();
    // Deadlines first: a late request gets 408, an idle kept-alive
    // connection just closes.
    const auto late = std::stable_partition(waiting_.begin(), waiting_.end(),
                                            [now](const ConnectionPtr& c) { return c->deadline > now; });
    for (auto it = late; it != waiting_.end(); ++it) {
      const ConnectionPtr& c = *it;
      // The second test covers a new connection that sent nothing at all: it gets 408 too, unlike
      // one that falls idle after an answer.
      if (c->request_started || c->requests_served == 0) {
        TLOG_DEBUG("HTTP {}:{}: request headers not complete in time, closed", c->ip, c->port);
        c->Refuse("408 Request Timeout");
      }
    }
    waiting_.erase(late, waiting_.end());

    Clock::time_point next = now + std::chrono::seconds(60);
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const ConnectionPtr& c : waiting_) {
      fds.push_back(pollfd{c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counts incoming_ as well, since connections may have been added after the lists were
      // merged and this assignment replaces their increments.
      waiting_count_ = waiting_.size() + incoming_.size();
    }
    // Rounded up: with 0.4 ms left, rounding down would give a time-out of 0 and the loop would
    // spin until the deadline passed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (ready < 0 && errno != EINTR) {
      TLOG_ERROR("HTTP request waiter: poll: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // On a time-out or an interrupted poll no events need handling; the next pass checks the
    // deadlines again.
    if (ready <= 0) continue;
    if (fds[0].revents) Drain(wake_fd_);
    // fds[i + 1] belongs to waiting_[i]; connections handed on or closed
    // leave the list afterwards.
    std::vector<ConnectionPtr> keep;
    keep.reserve(waiting_.size());
    for (size_t i = 0; i < waiting_.size(); ++i) {
      // Any event leads to Receive, including a hang-up or an error, which recv then reports. A
      // kept connection is moved only after Receive has finished with it.
      if (fds[i + 1].revents == 0 || Receive(waiting_[i])) keep.push_back(std::move(waiting_[i]));
    }
    waiting_.swap(keep);
  }
  // Drops the loop's references on its own thread, before Stop's join returns.
  waiting_.clear();
}

}  // namespace trel
