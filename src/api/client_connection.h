#pragma once
// One accepted client connection as the guarded server keeps it between
// requests: the socket, the peer, the bytes read ahead of the parser, and
// the client's slot (released, and the socket closed, when it is dropped).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "api/client_gate.h"

namespace trel {

struct ClientConnection {
  ClientConnection(int fd, std::string ip, int port, ClientGate::Slot slot);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  const int fd;
  const std::string ip;
  const int port;
  // Our own end of the socket, read once on first use.
  void LocalAddress(std::string& local_ip, int& local_port);
  // Bytes received and not yet handed to the request parser (the headers
  // read while waiting, or the start of a pipelined request).
  std::string buffered;
  size_t requests_served = 0;
  // When the wait for the current request ends.
  std::chrono::steady_clock::time_point deadline;
  // Whether any byte of the current request has arrived.
  bool request_started = false;
  // The waiter told the client to go on with its small body ("100
  // Continue"); the framework's own interim answer is then left out.
  bool continue_sent = false;
  // After an answer that ends the connection: our side is shut and what the
  // client still sends is read and dropped until `drain_until` (see
  // RequestWaiter::AddDraining).
  bool draining = false;
  std::chrono::steady_clock::time_point drain_until;

  // Writes a short answer (best effort, never blocks); `extra_headers` are
  // whole header lines, each ending in CRLF.
  void Refuse(std::string_view status_line, std::string_view extra_headers = {});
  // Sends the end of our stream (the answer is out).
  void ShutWrite();

 private:
  ClientGate::Slot slot_;
  bool local_known_ = false;
  std::string local_ip_;
  int local_port_ = 0;
};

using ConnectionPtr = std::shared_ptr<ClientConnection>;

// The text address and port of a socket's peer (`peer`) or its own end;
// false when the socket has none of IPv4 or IPv6.
bool SocketAddress(int fd, bool peer, std::string& ip, int& port);

}  // namespace trel
