#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace trel::testing {
namespace {

// Whether `port` (0: any) can be bound on every address, as the service
// binds it; the port bound, or 0.
int TryBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// The first port the kernel gives to outgoing connections.
int FirstEphemeralPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace

int FreePort() {
  const int below = FirstEphemeralPort();
  if (below > 11000) {
    // Random, so that test processes running at once rarely try the same.
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> in(10000, below - 1);
    for (int tries = 0; tries < 200; ++tries) {
      if (const int port = TryBind(in(pick)); port != 0) return port;
    }
  }
  return TryBind(0);
}

}  // namespace trel::testing
