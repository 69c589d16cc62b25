/*
 * Gives the HTTP library a stream over a ClientConnection whose waits all have deadlines. Reads
 * use up the connection's buffered bytes before the socket, and what the socket delivers extends
 * the read deadline. Writes first pass through NoteAnswerHead, which learns from the answer's head
 * whether it closes the connection. Once failed_ is set, the socket is not read again.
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

DeadlineStream::DeadlineStream(ClientConnection& connection, const ClientLimits& limits)
    : connection_(connection), limits_(limits), start_(Clock::now()) {}

DeadlineStream::Clock::time_point DeadlineStream::ReadDeadline() const {
  // With a rate of 500, 10,000 received bytes earn 20,000 ms, so a grace of 20 s ends 40 s after
  // the start. A rate of 0 earns nothing.
  const auto credit = std::chrono::milliseconds(limits_.body_min_rate == 0
                                                    ? int64_t{0}
                                                    : static_cast<int64_t>(received_ * 1000 / limits_.body_min_rate));
  // The second term caps a single wait: a fast start may earn many minutes, but silence still ends
  // the read after body_grace.
  return std::min(start_ + limits_.body_grace + credit, Clock::now() + limits_.body_grace);
}

bool DeadlineStream::WaitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{connection_.fd, events, 0};
    // The cap keeps the value within int; when it runs out first, the loop polls again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool DeadlineStream::is_readable() const {
  return !connection_.buffered.empty() || WaitFor(POLLIN, ReadDeadline());
}

bool DeadlineStream::is_writable() const { return WaitFor(POLLOUT, Clock::now() + limits_.write_timeout); }

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  std::string& ahead = connection_.buffered;
  if (!ahead.empty()) {
    const size_t n = std::min(size, ahead.size());
    std::memcpy(ptr, ahead.data(), n);
    // Bytes read ahead are not added to received_, so they earn no extra time.
    ahead.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (failed_ || !WaitFor(POLLIN, ReadDeadline())) {
    failed_ = true;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(connection_.fd, ptr, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The readiness was false, so wait again; received_ has not grown, so the overall deadline stays
  // where it was.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read(ptr, size);
  if (n <= 0) {
    failed_ = true;
    return n < 0 ? -1 : 0;
  }
  received_ += static_cast<size_t>(n);
  return n;
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  NoteAnswerHead(ptr, size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(connection_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The timeout starts anew at each blocked send, so a slow client that keeps taking bytes is
    // not cut off.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(POLLOUT, Clock::now() + limits_.write_timeout)) {
      continue;
    }
    failed_ = true;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

void DeadlineStream::NoteAnswerHead(const char* ptr, size_t size) {
  if (head_done_) return;
  // The head may arrive over several writes, so it is collected until its blank line or 64 KiB.
  head_.append(ptr, std::min(size, size_t{64 * 1024}));
  const size_t end = head_.find("\r\n\r\n");
  if (end == std::string::npos && head_.size() < 64 * 1024) return;
  // Keeping end + 2 leaves the last header its line break, without which kClose could not match
  // there.
  const std::string_view head(head_.data(), end == std::string::npos ? head_.size() : end + 2);
  if (head.rfind("HTTP/1.1 1", 0) == 0 && end != std::string::npos) {
    // An interim answer (100 Continue); the real head follows.
    head_.erase(0, end + 4);
    return;
  }
  head_done_ = true;
  constexpr std::string_view kClose = "\r\nconnection: close\r\n";
  // Only the answer's side is lowered, so kClose has to stay in lower case.
  const auto it = std::search(head.begin(), head.end(), kClose.begin(), kClose.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  answer_closes_ = it != head.end();
  head_.clear();
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = connection_.ip;
  port = connection_.port;
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  // Cleared first because SocketAddress leaves both untouched when it fails.
  ip.clear();
  port = 0;
  SocketAddress(connection_.fd, /*peer=*/false, ip, port);
}

socket_t DeadlineStream::socket() const { return connection_.fd; }

}  // namespace trel

