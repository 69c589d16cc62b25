#pragma once
// HTTP stand-ins on 127.0.0.1 for the pipeline tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace trel::testing {

// A server on a free port whose routes the test writes.
class LoopbackServer {
 public:
  // `host`: any address of the loopback network (127.0.0.0/8), so that one
  // test can stand up servers that differ by host.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes, std::string host = "127.0.0.1")
      : host_(std::move(host)) {
    routes(server_);
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path = "") const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A port that accepts connections (the kernel completes them) and never
// answers: a service that hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace trel::testing
