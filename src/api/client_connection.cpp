/*
 * Owns an accepted socket for the object's lifetime and writes short refusals straight to it. The
 * destructor shuts and closes the descriptor, so nothing else may close it; slot_ is let go only
 * after that, when the members are destroyed. SocketAddress does the address lookup for
 * LocalAddress, which keeps the result.
 */
#include "api/client_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace trel {

ClientConnection::ClientConnection(int fd_in, std::string ip_in, int port_in, ClientGate::Slot slot)
    : fd(fd_in), ip(std::move(ip_in)), port(port_in), slot_(std::move(slot)) {}

ClientConnection::~ClientConnection() {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void ClientConnection::Refuse(std::string_view status_line, std::string_view extra_headers) {
  // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; with a full send buffer the answer is
  // lost or cut short, since the result is ignored.
  const std::string answer = fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n",
                                         status_line, extra_headers);
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ClientConnection::ShutWrite() { ::shutdown(fd, SHUT_WR); }

void ClientConnection::LocalAddress(std::string& local_ip, int& local_port) {
  // A failed lookup leaves the flag false, so the caller gets an empty address and port 0, and the
  // next call tries again.
  if (!local_known_) {
    local_known_ = SocketAddress(fd, /*peer=*/false, local_ip_, local_port_);
  }
  local_ip = local_ip_;
  local_port = local_port_;
}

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
