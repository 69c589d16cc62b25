#include "pipeline/clone_watch.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace trel {
namespace {

thread_local CloneWatch* current_watch = nullptr;

constexpr std::chrono::milliseconds kTick{100};

// libgit2's SSH transport takes the socket of a standard stream from the
// field after host and port (its own socket stream's layout), so this stream
// keeps that layout and adds the watch behind it.
struct WatchedSocket {
  git_stream parent;
  char* host;
  char* port;
  int s;
  CloneWatch* watch;
};
static_assert(offsetof(WatchedSocket, parent) == 0);

WatchedSocket* Self(git_stream* stream) { return reinterpret_cast<WatchedSocket*>(stream); }

void SetError(const WatchedSocket& st, const std::string& fallback) {
  const std::optional<std::string> why = st.watch ? st.watch->reason() : std::nullopt;
  git_error_set_str(GIT_ERROR_NET, why ? why->c_str() : fallback.c_str());
}

// A non-blocking connect, waited for in short steps so that a watch that
// stops the clone also ends a connect that would otherwise wait for the
// kernel's own limit.
bool ConnectOne(WatchedSocket& st, const addrinfo& a) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return false;
  if (st.watch) st.watch->AddSocket(fd);
  bool connected = ::connect(fd, a.ai_addr, a.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    for (;;) {
      if (st.watch && st.watch->stopped()) break;
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kTick.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  if (connected) connected = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
  if (!connected) {
    if (st.watch) st.watch->RemoveSocket(fd);
    ::close(fd);
    return false;
  }
  st.s = fd;
  return true;
}

int Connect(git_stream* stream) {
  WatchedSocket& st = *Self(stream);
  if (st.watch && st.watch->stopped()) {
    SetError(st, "clone stopped");
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (const int rc = ::getaddrinfo(st.host, st.port, &hints, &info); rc != 0) {
    SetError(st, fmt::format("failed to resolve address for {}: {}", st.host, ::gai_strerror(rc)));
    return -1;
  }
  bool connected = false;
  for (const addrinfo* a = info; a != nullptr && !connected; a = a->ai_next) connected = ConnectOne(st, *a);
  ::freeaddrinfo(info);
  if (!connected) {
    SetError(st, fmt::format("failed to connect to {}: {}", st.host, std::strerror(errno)));
    return -1;
  }
  return 0;
}

ssize_t Read(git_stream* stream, void* data, size_t len) {
  WatchedSocket& st = *Self(stream);
  ssize_t n;
  do {
    n = ::recv(st.s, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetError(st, fmt::format("error receiving data from socket: {}", std::strerror(errno)));
    return -1;
  }
  if (n == 0 && st.watch && st.watch->stopped()) {
    SetError(st, "clone stopped");
    return -1;
  }
  if (st.watch) st.watch->Received(static_cast<size_t>(n));
  return n;
}

ssize_t Write(git_stream* stream, const char* data, size_t len, int /*flags*/) {
  WatchedSocket& st = *Self(stream);
  ssize_t n;
  do {
    n = ::send(st.s, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetError(st, fmt::format("error sending data: {}", std::strerror(errno)));
  return n;
}

int Close(git_stream* stream) {
  WatchedSocket& st = *Self(stream);
  if (st.s >= 0) {
    if (st.watch) st.watch->RemoveSocket(st.s);
    ::close(st.s);
    st.s = -1;
  }
  return 0;
}

void Free(git_stream* stream) {
  WatchedSocket* st = Self(stream);
  Close(stream);
  std::free(st->host);
  std::free(st->port);
  delete st;
}

int NewWatchedSocket(git_stream** out, const char* host, const char* port) {
  auto* st = new WatchedSocket{};
  st->parent.version = GIT_STREAM_VERSION;
  st->parent.connect = Connect;
  st->parent.read = Read;
  st->parent.write = Write;
  st->parent.close = Close;
  st->parent.free = Free;
  st->host = ::strdup(host);
  st->port = ::strdup(port);
  st->s = -1;
  st->watch = CloneWatch::Current();
  *out = &st->parent;
  return 0;
}

}  // namespace

CloneWatch::CloneWatch(const CloneLimits& limits)
    : limits_(limits), start_(std::chrono::steady_clock::now()), outer_(current_watch), window_start_(start_) {
  current_watch = this;
  thread_ = std::thread([this] { Watch(); });
}

CloneWatch::~CloneWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
  current_watch = outer_;
}

CloneWatch* CloneWatch::Current() { return current_watch; }

void CloneWatch::AddSocket(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.insert(fd);
}

void CloneWatch::RemoveSocket(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.erase(fd);
}

void CloneWatch::Received(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_bytes_ += bytes;
}

void CloneWatch::TransferProgress(size_t total_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_bytes_ = std::max<uint64_t>(progress_bytes_, total_bytes);
}

bool CloneWatch::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_.has_value();
}

std::optional<std::string> CloneWatch::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}

void CloneWatch::StopLocked(std::string why) {
  reason_ = std::move(why);
  // The clone's thread, blocked in a read, sees the end of the stream.
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void CloneWatch::Watch() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    wake_.wait_for(lock, kTick);
    if (ending_) break;
    if (reason_) {
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);  // sockets opened since stay shut
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ >= limits_.total) {
      StopLocked(fmt::format("clone stopped: it passed its time limit of {} ms",
                             duration_cast<milliseconds>(limits_.total).count()));
      continue;
    }
    if (limits_.low_speed_bytes_per_second <= 0 || now - window_start_ < limits_.low_speed_time) continue;
    const uint64_t bytes = std::max(stream_bytes_, progress_bytes_);
    const double seconds = std::chrono::duration<double>(now - window_start_).count();
    if (static_cast<double>(bytes - window_bytes_) < static_cast<double>(limits_.low_speed_bytes_per_second) * seconds) {
      StopLocked(fmt::format("clone stopped: less than {} bytes a second received over {} ms",
                             limits_.low_speed_bytes_per_second,
                             duration_cast<milliseconds>(limits_.low_speed_time).count()));
      continue;
    }
    window_start_ = now;
    window_bytes_ = bytes;
  }
}

void RegisterWatchedSocketStream() {
  git_stream_registration registration{};
  registration.version = GIT_STREAM_VERSION;
  registration.init = NewWatchedSocket;
  registration.wrap = nullptr;
  (void)git_stream_register(GIT_STREAM_STANDARD, &registration);
}

}  // namespace trel
