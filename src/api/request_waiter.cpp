/*
 * Holds connections that have no complete request yet, all on one thread that polls them. Other
 * threads hand connections in through the Add methods, which queue them under mu_ and wake the
 * poll. Run takes them over, closes those past their deadline, and reads from those with data.
 * Once the triage finds a request complete, the connection goes to the ready_ callback and leaves
 * the list. Refused connections stay a while and are drained before they close.
 */
#include "api/request_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/logger.h"

namespace trel {
namespace {

using Clock = std::chrono::steady_clock;

// Adds one to the eventfd's counter, which makes poll return. Several wakes before the next round
// merge into one.
void Wake(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Reading sets the counter back to zero; without it poll would return at once in each round.
void DrainEvents(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// The answer of a request the triage refuses.
const char* RefusalOf(Triage::Action action) {
  switch (action) {
    case Triage::kHeadTooLarge: return "431 Request Header Fields Too Large";
    case Triage::kBadRequest: return "400 Bad Request";
    case Triage::kLengthRequired: return "411 Length Required";
    case Triage::kBodyTooLarge: return "413 Payload Too Large";
    default: return nullptr;
  }
}

}  // namespace

RequestWaiter::RequestWaiter(const ClientLimits& limits, TriageRules rules, Ready ready)
    : limits_(limits),
      rules_(std::move(rules)),
      ready_(std::move(ready)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, after the initializers above, because Run uses those members at once.
  thread_ = std::thread([this] { Run(); });
}

RequestWaiter::~RequestWaiter() {
  // Joins the thread before the descriptor it polls is closed.
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RequestWaiter::AddNew(ConnectionPtr connection) {
  connection->request_started = false;
  // This limits the wait for the first byte; Receive sets the deadline anew when that byte comes.
  connection->deadline = Clock::now() + limits_.header_timeout;
  Add(std::move(connection));
}

void RequestWaiter::AddKeptAlive(ConnectionPtr connection) {
  // Bytes left over from the previous read are the start of the next request, so the header
  // timeout applies instead of the idle one.
  connection->request_started = !connection->buffered.empty();
  connection->deadline =
      Clock::now() + (connection->request_started ? limits_.header_timeout : limits_.keep_alive_timeout);
  Add(std::move(connection));
}

void RequestWaiter::AddDraining(ConnectionPtr connection) {
  StartDraining(connection);
  Add(std::move(connection));
}

// Ends the sending side but goes on reading for a while. Closing a socket with unread input can
// reset the connection, and the client could then lose the answer just sent.
void RequestWaiter::StartDraining(const ConnectionPtr& c) {
  c->ShutWrite();
  c->draining = true;
  c->buffered.clear();
  c->drain_until = Clock::now() + limits_.linger_time;
  // Two limits apply: a quiet time that Drain renews, and drain_until, which stays fixed. With 1 s
  // of quiet and 5 s in all, a client that keeps sending is still dropped after 5 s.
  c->deadline = std::min(c->drain_until, Clock::now() + limits_.linger_quiet);
}

void RequestWaiter::Add(ConnectionPtr connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;  // dropped: closed with the last reference
    incoming_.push_back(std::move(connection));
    ++waiting_count_;
  }
  Wake(wake_fd_);
}

// The lock is released before the join because Run takes it in each round. It must not be called
// from the ready_ callback, which runs on the thread being joined.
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

// Returns true while the connection stays with the waiter, false once it was handed on.
bool RequestWaiter::Advance(const ConnectionPtr& c) {
  const Triage triage = TriageRequest(c->buffered, rules_);
  if (triage.action == Triage::kWait) {
    // The triage runs again whenever bytes arrive, so continue_sent keeps the interim answer to
    // one per wait.
    if (triage.expects_continue && !c->continue_sent) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      c->continue_sent = true;
    }
    return true;
  }
  if (triage.action == Triage::kAnswer || triage.action == Triage::kUpload) {
    MarkBodyEmpty(c->buffered, triage);
    // Runs on the waiter's thread, so a slow callback holds up all other connections.
    ready_(c, triage);
    return false;
  }
  const char* refusal = RefusalOf(triage.action);
  TLOG_DEBUG("HTTP {}:{}: request refused: {}", LogSafe(c->ip), c->port, refusal);
  // Must come before StartDraining, which shuts the sending side.
  c->Refuse(refusal);
  StartDraining(c);
  return true;
}

bool RequestWaiter::Drain(const ConnectionPtr& c) {
  char sink[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;  // the client ended its side, or the socket failed
  }
  c->deadline = std::min(c->drain_until, Clock::now() + limits_.linger_quiet);
  return true;
}

// False means the connection leaves the list: the client ended it, the socket failed, or the
// request was handed on.
bool RequestWaiter::Receive(const ConnectionPtr& c) {
  if (c->draining) return Drain(c);
  char buf[16 * 1024];
  bool got = false;
  for (;;) {
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;  // the client went away
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    // Set at the first byte only. Later bytes do not move the deadline, so the whole head and
    // small body must arrive within one header timeout.
    if (!c->request_started) {
      c->request_started = true;
      c->deadline = Clock::now() + limits_.header_timeout;
    }
    c->buffered.append(buf, static_cast<size_t>(n));
    got = true;
    // Judge as soon as enough may be here: a refused head must not be read
    // to its end first.
    if (c->buffered.size() > rules_.max_header_bytes || c->buffered.find("\r\n\r\n") != std::string::npos) break;
  }
  return !got || Advance(c);
}

// Only this thread touches waiting_, so that list needs no lock; incoming_ and waiting_count_ are
// shared and do.
void RequestWaiter::Run() {
  std::vector<pollfd> fds;
  std::vector<ConnectionPtr> arrived;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) break;
      arrived.swap(incoming_);
    }
    // Bytes already read ahead (a pipelined request) are judged at once.
    for (ConnectionPtr& c : arrived) {
      // A draining connection has an empty buffer and was answered already, so it skips the
      // triage.
      if (c->draining || Advance(c)) waiting_.push_back(std::move(c));
    }
    arrived.clear();
    const Clock::time_point now = Clock::now();
    // Deadlines first: a late request gets 408, an idle kept-alive
    // connection or a drained one just closes.
    const auto late = std::stable_partition(waiting_.begin(), waiting_.end(),
                                            [now](const ConnectionPtr& c) { return c->deadline > now; });
    for (auto it = late; it != waiting_.end(); ++it) {
      const ConnectionPtr& c = *it;
      // A new connection that never sent a byte has served no request and so gets the 408 too.
      if (!c->draining && (c->request_started || c->requests_served == 0)) {
        TLOG_DEBUG("HTTP {}:{}: request not complete in time, closed", LogSafe(c->ip), c->port);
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
      waiting_count_ = waiting_.size() + incoming_.size();
    }
    // Rounded up, because with 0.4 ms left a timeout of 0 would spin until the deadline. A
    // negative value would make poll wait without end, hence the floor of 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (ready < 0 && errno != EINTR) {
      TLOG_ERROR("HTTP request waiter: poll: {}", std::strerror(errno));
      // Keeps a lasting poll error from turning the loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ready <= 0) continue;
    if (fds[0].revents) DrainEvents(wake_fd_);
    // fds[i + 1] belongs to waiting_[i]; connections handed on or closed
    // leave the list afterwards.
    std::vector<ConnectionPtr> keep;
    keep.reserve(waiting_.size());
    for (size_t i = 0; i < waiting_.size(); ++i) {
      // poll reports hang-ups and errors unasked; Receive then learns from recv how the connection
      // ended.
      if (fds[i + 1].revents == 0 || Receive(waiting_[i])) keep.push_back(std::move(waiting_[i]));
    }
    waiting_.swap(keep);
  }
  waiting_.clear();
}

}  // namespace trel
