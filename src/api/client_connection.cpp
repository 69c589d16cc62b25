#include "api/client_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace trel {

ClientConnection::ClientConnection(int fd_in, std::string ip_in, int port_in, ClientGate::Slot slot)
    : fd(fd_in), ip(std::move(ip_in)), port(port_in), slot_(std::move(slot)) {}

ClientConnection::~ClientConnection() {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool ClientConnection::HeadersComplete() const { return buffered.find("\r\n\r\n") != std::string::npos; }

void ClientConnection::Refuse(std::string_view status_line) {
  const std::string answer =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_line);
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace trel
