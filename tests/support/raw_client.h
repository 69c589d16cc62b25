#pragma once
// A raw TCP client bound to a chosen loopback source address (the whole of
// 127/8 is local), so tests can play several client addresses and send
// whatever bytes they like, as slowly as they like.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace trel::testing {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  RawClient(const char* source, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends without waiting; false when the socket failed (the server closed).
  bool SendNow(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  // Whether the server has closed (or answered and closed) by now; what it
  // sent is kept (answer()).
  bool ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer_.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // Everything until the server closes, for at most `limit`.
  std::string AnswerWithin(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !ClosedByServer()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return answer_;
  }
  // The next whole answer (head and a Content-Length body) within `limit`,
  // or "" when none came; the bytes after it are kept for the next call.
  std::string NextAnswer(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const size_t head_end = answer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        const size_t at = answer_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::strtoul(answer_.c_str() + at + 16, nullptr, 10);
        if (answer_.size() >= head_end + 4 + length) {
          std::string one = answer_.substr(0, head_end + 4 + length);
          answer_.erase(0, one.size());
          return one;
        }
      }
      if (Clock::now() >= end) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return "";
      if (n > 0) answer_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& answer() const { return answer_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string answer_;
};

}  // namespace trel::testing
