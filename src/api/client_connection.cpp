/*
 * Owns an accepted socket until the object is dropped, and covers the ways of ending it. Refuse
 * sends a bare answer without waiting, Linger half-closes and drains, and the destructor closes
 * the descriptor. SocketAddress stands apart and turns either end of a socket into text and port.
 */
#include "api/client_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace trel {

ClientConnection::ClientConnection(int fd_in, std::string ip_in, int port_in, ClientGate::Slot slot)
    : fd(fd_in), ip(std::move(ip_in)), port(port_in), slot_(std::move(slot)) {}

// The slot is a member, so it is freed after this body: the address gets its place back only once
// the socket is closed.
ClientConnection::~ClientConnection() {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool ClientConnection::HeadersComplete() const { return buffered.find("\r\n\r\n") != std::string::npos; }

// MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE in the server.
void ClientConnection::Refuse(std::string_view status_line) {
  const std::string answer =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_line);
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ClientConnection::Linger(std::chrono::milliseconds limit, std::chrono::milliseconds quiet) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  char sink[64 * 1024];
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as 0 and ending
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    // With limit 5 s and quiet 1 s, each wait is 1 s until less than that is left.
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, quiet).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // quiet, or the socket failed
    const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return;  // the client ended its side
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

// On false, ip and port keep the values the caller passed in.
bool SocketAddress(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

}  // namespace trel
