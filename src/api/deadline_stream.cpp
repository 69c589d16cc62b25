/*
 * Carries one request and its answer over a client's socket, with each wait for the peer bounded
 * by a deadline. Once a send or a read from the socket fails, a shared flag stays set and no
 * further socket traffic is tried. Output gathers in one buffer, which is sent before a wait for
 * input because the client may need it before it sends more. Written bytes are also scanned for
 * the answer's head, which tells whether the connection ends with it.
 */
#include "api/deadline_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace trel {
namespace {

constexpr size_t kSendAt = 64 * 1024;

bool StartsWithLetters(std::string_view line, std::string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != lower_prefix[i]) return false;
  }
  return true;
}

// Whether an answer head (status line and header lines) says
// "Connection: close".
bool HeadCloses(std::string_view head) {
  // Starting at the first line end skips the status line, so only header lines are compared.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2);
    if (!StartsWithLetters(line, "connection:")) continue;
    // The name with its colon is 11 characters: in "Connection: close" the line end is found at
    // 17, which leaves the 6 characters " close".
    std::string_view value = line.substr(11, line.find("\r\n") - 11);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (StartsWithLetters(value, "close")) return true;
  }
  return false;
}

}  // namespace

DeadlineStream::DeadlineStream(ClientConnection& connection, const ClientLimits& limits)
    : connection_(connection), limits_(limits), start_(Clock::now()) {
  out_.reserve(4096);  // most answers, head and body, in one allocation
}

DeadlineStream::~DeadlineStream() { Finish(); }

bool DeadlineStream::Finish() {
  if (!finished_) {
    // The destructor calls this again after an explicit call; the flag keeps that second run from
    // touching the connection, which may have moved on by then.
    finished_ = true;
    Flush();
    connection_.buffered.erase(0, ahead_used_);
    ahead_used_ = 0;
  }
  return !failed_;
}

DeadlineStream::Clock::time_point DeadlineStream::ReadDeadline() const {
  // With a rate of 1000, 5000 received bytes earn 5000 ms on top of the grace. Bytes read ahead
  // are not in received_ and earn nothing.
  const auto credit = std::chrono::milliseconds(limits_.body_min_rate == 0
                                                    ? int64_t{0}
                                                    : static_cast<int64_t>(received_ * 1000 / limits_.body_min_rate));
  return std::min(start_ + limits_.body_grace + credit, Clock::now() + limits_.body_grace);
}

bool DeadlineStream::WaitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    // Rounded up, so that a rest below one millisecond still waits instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{connection_.fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool DeadlineStream::Flush() const {
  size_t done = 0;
  while (!failed_ && done < out_.size()) {
    const ssize_t n = ::send(connection_.fd, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // Progress renews the time-out: the next wait counts from its own start, so a slow client
      // that keeps taking bytes is not cut off.
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(POLLOUT, Clock::now() + limits_.write_timeout)) {
      continue;
    }
    failed_ = true;
  }
  // Dropped after a failure too, so a later Flush has nothing left to send.
  out_.clear();
  return !failed_;
}

bool DeadlineStream::is_readable() const {
  if (ahead_used_ < connection_.buffered.size()) return true;
  return Flush() && WaitFor(POLLIN, ReadDeadline());
}

bool DeadlineStream::is_writable() const { return WaitFor(POLLOUT, Clock::now() + limits_.write_timeout); }

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  const std::string& ahead = connection_.buffered;
  if (ahead_used_ < ahead.size()) {
    // The framework reads the request line and headers a byte at a time:
    // what was read ahead is consumed by position and cut once, at Finish.
    const size_t n = std::min(size, ahead.size() - ahead_used_);
    std::memcpy(ptr, ahead.data() + ahead_used_, n);
    ahead_used_ += n;
    return static_cast<ssize_t>(n);
  }
  if (failed_ || !Flush() || !WaitFor(POLLIN, ReadDeadline())) {
    failed_ = true;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(connection_.fd, ptr, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Readiness from poll does not guarantee data; trying again waits under a newly computed
  // deadline.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read(ptr, size);
  if (n <= 0) {
    failed_ = true;
    // The peer's orderly close returns 0 but still marks the stream failed, so Finish reports
    // false.
    return n < 0 ? -1 : 0;
  }
  received_ += static_cast<size_t>(n);
  return n;
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  if (connection_.continue_sent) {
    // The waiter has sent "100 Continue" already.
    connection_.continue_sent = false;
    // The framework's own interim answer is swallowed but reported as written. Any other first
    // write goes on as usual.
    if (std::string_view(ptr, size).rfind("HTTP/1.1 100 ", 0) == 0) return static_cast<ssize_t>(size);
  }
  NoteAnswerHead(ptr, size);
  out_.append(ptr, size);
  if (out_.size() >= kSendAt && !Flush()) return -1;
  return static_cast<ssize_t>(size);
}

void DeadlineStream::NoteAnswerHead(const char* ptr, size_t size) {
  if (head_done_) return;
  head_.append(ptr, std::min(size, size_t{64 * 1024}));
  const size_t end = head_.find("\r\n\r\n");
  if (end == std::string::npos && head_.size() < 64 * 1024) return;
  // Keeps the line end of the last header, so that its value is delimited like the others.
  const std::string_view head(head_.data(), end == std::string::npos ? head_.size() : end + 2);
  if (head.rfind("HTTP/1.1 1", 0) == 0 && end != std::string::npos) {
    // An interim answer (100 Continue); the real head follows.
    head_.erase(0, end + 4);
    return;
  }
  head_done_ = true;
  answer_closes_ = HeadCloses(head);
  head_.clear();
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = connection_.ip;
  port = connection_.port;
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  connection_.LocalAddress(ip, port);
}

socket_t DeadlineStream::socket() const { return connection_.fd; }

}  // namespace trel
