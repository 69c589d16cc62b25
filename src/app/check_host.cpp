#include "app/check_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/check_child.h"
#include "app/check_host_loop.h"
#include "app/run_slots.h"

namespace trel {
namespace {

// How a check host learns, as it starts, that it is one and which socket is its own.
constexpr const char* kHostSocketVariable = "TREL_CHECK_HOST_SOCKET";

std::string ErrnoText(int e) { return std::strerror(e); }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void CloseWrite() {
    CloseFd(write);
    write = -1;
  }
};

std::string ReadAll(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > 65536) return out;  // a status is a few dozen bytes
  }
}

void ReadStatus(const std::string& text, RunEnd& end) {
  if (text.empty()) {
    end.how = RunEnd::How::kHostFailed;
    end.host_gone = true;
    end.host_error = "the check host is gone";
    return;
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (j.contains("error")) {
      end.how = RunEnd::How::kHostFailed;
      end.host_error = j.at("error").get<std::string>();
      return;
    }
    end.cpu_ms = j.value("cpu_ms", int64_t{0});
    end.max_rss_kb = j.value("max_rss_kb", int64_t{0});
    if (j.value("timed_out", false)) {
      end.how = RunEnd::How::kTimedOut;
    } else if (j.contains("signal")) {
      end.how = RunEnd::How::kSignalled;
      end.code = j.at("signal").get<int>();
    } else {
      end.how = RunEnd::How::kExited;
      end.code = j.at("exit").get<int>();
    }
  } catch (const std::exception& e) {
    end.how = RunEnd::How::kHostFailed;
    end.host_error = std::string("unreadable status from the check host: ") + e.what();
  }
}

}  // namespace

// Empty when `host` said it is ready by `deadline`; otherwise why not.
std::string CheckHost::AwaitReady(const Process& host, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{host.sock, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::kill(host.pid, SIGKILL);
      return "no answer within " + std::to_string(kHostStartTime.count()) + " s";
    }
    char ready = 0;
    const ssize_t got = n > 0 ? ::recv(host.sock, &ready, 1, 0) : -1;
    if (got == 1 && ready == kHostReady) return {};
    int status = 0;
    ::waitpid(host.pid, &status, 0);  // its socket ended: it has ended, or is ending
    if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
    return fmt::format("ended with exit status {}", WEXITSTATUS(status));
  }
}

size_t DefaultCheckHostCount() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
}

void BecomeCheckHostIfAsked() {
  const char* text = std::getenv(kHostSocketVariable);
  if (text == nullptr) return;
  const std::string fd_text = text;
  ::unsetenv(kHostSocketVariable);  // not for the programs its runs start
  char* end = nullptr;
  const long fd = std::strtol(fd_text.c_str(), &end, 10);
  if (end == fd_text.c_str() || *end != '\0' || fd < 3 || fd > 65535 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
    std::fprintf(stderr, "%s=%s: not a check host socket\n", kHostSocketVariable, fd_text.c_str());
    ::_exit(kExitNoHost);
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  RunCheckHostLoop(static_cast<int>(fd));
}

Result<std::shared_ptr<CheckHost>> CheckHost::Start(size_t processes, const char* program) {
  if (std::getenv(kHostSocketVariable) != nullptr) {
    return Fail(ErrorKind::kRefused, "this program was started as a check host: its main must call "
                                     "BecomeCheckHostIfAsked first");
  }
  std::vector<Process> hosts;
  const auto undo = [&hosts] {
    for (const Process& host : hosts) {
      ::close(host.sock);
      ::waitpid(host.pid, nullptr, 0);
    }
  };
  std::fflush(nullptr);  // nothing buffered is written twice
  for (size_t i = 0; i < std::max<size_t>(processes, 1); ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      const int e = errno;
      undo();
      return Fail(KindOfErrno(e), "check host socket: " + ErrnoText(e));
    }
    if (pair[1] < 3) {
      // With a standard stream closed, the socket could take its number,
      // which the host would not take for its socket.
      const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
      ::close(pair[1]);
      pair[1] = moved;
      if (moved < 0) {
        const int e = errno;
        ::close(pair[0]);
        undo();
        return Fail(KindOfErrno(e), "check host socket: " + ErrnoText(e));
      }
    }
    // Made before the fork: between fork and exec only async-signal-safe calls.
    const std::string variable = fmt::format("{}={}", kHostSocketVariable, pair[1]);
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    char name[] = "trel-check-host";
    char* const args[] = {name, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      ::close(pair[0]);
      ::close(pair[1]);
      undo();
      return Fail(KindOfErrno(e), "check host fork: " + ErrnoText(e));
    }
    if (pid == 0) {
      // The host is this program started afresh, sharing no memory with the
      // service: the hosts' forks and their runs' exits then contend on
      // nothing of the service's, nor of each other's. Only the service holds
      // the other hosts' sockets (close-on-exec): each host sees its own
      // close when the service ends.
      ::fcntl(pair[1], F_SETFD, 0);
      ::execve(program, args, environment.data());
      ::_exit(127);
    }
    ::close(pair[1]);
    hosts.push_back({pair[0], pid});
  }
  // Every host says it is ready (they start at once): one that ends first
  // or stays silent stops start-up here, with why, instead of failing the
  // first row sent to it.
  const auto deadline = std::chrono::steady_clock::now() + kHostStartTime;
  for (const Process& host : hosts) {
    if (std::string why = AwaitReady(host, deadline); !why.empty()) {
      undo();
      return Fail(ErrorKind::kRefused, fmt::format("check host {} did not start: {}", host.pid, why));
    }
  }
  return std::shared_ptr<CheckHost>(new CheckHost(std::move(hosts)));
}

CheckHost::~CheckHost() {
  for (const Process& host : hosts_) ::close(host.sock);
  for (const Process& host : hosts_) {
    while (::waitpid(host.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<pid_t> CheckHost::pids() const {
  std::vector<pid_t> out;
  for (const Process& host : hosts_) out.push_back(host.pid);
  return out;
}

RunEnd CheckHost::Run(const CheckRequest& request, const std::function<void(const RunLogLine&)>& on_log) const {
  // Made at the first run, after start-up has raised the limit on open files.
  static RunSlots slots(RunSlotsForOpenFiles(OpenFileLimit()));
  const RunSlots::Held slot = slots.Take();
  RunEnd end;
  Pipe answer, status;
  if (!answer.Open() || !status.Open()) {
    end.host_error = "pipe: " + ErrnoText(errno);
    return end;
  }
  const std::string text = EncodeCheckRequest(request);
  if (text.size() > kMaxCheckRequestBytes) {
    end.host_error = fmt::format("the check request is too large ({} bytes)", text.size());
    return end;
  }
  msghdr msg{};
  iovec io{const_cast<char*>(text.data()), text.size()};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int ends[2] = {answer.write, status.write};
  std::memcpy(CMSG_DATA(c), ends, sizeof ends);
  ssize_t sent;
  const int sock = hosts_[next_.fetch_add(1, std::memory_order_relaxed) % hosts_.size()].sock;
  while ((sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0) {
    const int e = errno;
    if (e == EMSGSIZE) {
      end.host_error = fmt::format("the check request is too large ({} bytes)", text.size());
    } else {
      end.host_gone = true;
      end.host_error = "the check host is gone (" + ErrnoText(e) + ")";
    }
    return end;
  }
  // Only the host and the run's process hold the writing ends now: each
  // pipe ends when they are done with it.
  answer.CloseWrite();
  status.CloseWrite();
  end.answer = ReadRunAnswer(answer.read, on_log);
  if (end.answer.complete()) {
    // The run's process writes its last frame just before it exits: its
    // answer stands without waiting for the host to reap it (the host ends
    // what it leaves behind as for any run).
    end.how = RunEnd::How::kExited;
    return end;
  }
  ReadStatus(ReadAll(status.read), end);
  return end;
}

}  // namespace trel
