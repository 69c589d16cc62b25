#include "app/check_host_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/check_child.h"
#include "app/check_request.h"
#include "net/http_client.h"
#include "pkg/pack_info.h"

namespace trel {
namespace {

using Clock = std::chrono::steady_clock;

std::string HostErrnoText(int e) { return std::strerror(e); }

void CloseIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

void WriteText(int fd, const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

struct HostedRun {
  pid_t pid = -1;
  int pidfd = -1;
  int status_fd = -1;
  Clock::time_point deadline;
  bool timed_out = false;
};

void ReportStatus(int status_fd, const nlohmann::json& status) {
  WriteText(status_fd, status.dump());
  ::close(status_fd);
}

// Ends a run whose process has exited (or that the host is giving up):
// what is left of its process group goes first, while the unreaped process
// still holds its id, then the process is reaped and its end reported.
void Reap(HostedRun& run) {
  ::kill(-run.pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(run.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  nlohmann::json report{{"cpu_ms", (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000},
                        {"max_rss_kb", usage.ru_maxrss}};
  if (run.timed_out) {
    report["timed_out"] = true;
  } else if (WIFSIGNALED(status)) {
    report["signal"] = WTERMSIG(status);
  } else {
    report["exit"] = WEXITSTATUS(status);
  }
  ReportStatus(run.status_fd, report);
  CloseIfOpen(run.pidfd);
}

// The host is the subreaper of its runs: the programs a run's process
// started (each in a process group of its own) and anything else it forked
// become the host's children when that process ends. A run that ends
// normally has waited for its programs, so every child of the host that is
// not a run's process is left over from a run that has ended: it is killed
// with its group and reaped. True while any is left.
bool EndLeftOvers(const std::vector<HostedRun>& runs) {
  const pid_t self = ::getpid();
  std::ifstream list(fmt::format("/proc/self/task/{}/children", self));
  bool left = false;
  long child = 0;
  while (list >> child) {
    const auto pid = static_cast<pid_t>(child);
    if (std::any_of(runs.begin(), runs.end(), [&](const HostedRun& run) { return run.pid == pid; })) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    char state = 0;
    long ppid = 0, pgid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgid) != 3 || ppid != self) {
      continue;
    }
    if (state == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    if (pgid == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    left = true;
  }
  return left;
}

[[noreturn]] void EndAll(std::vector<HostedRun>& runs) {
  for (HostedRun& run : runs) {
    ::kill(-run.pid, SIGKILL);
    ::kill(run.pid, SIGKILL);
  }
  for (HostedRun& run : runs) Reap(run);
  runs.clear();
  // Their programs are this host's children now: ended and reaped before it
  // goes (for at most a few seconds).
  for (int i = 0; i < 100 && EndLeftOvers(runs); ++i) ::usleep(20000);
  ::_exit(0);
}

// Receives one request; false at the end of the socket.
bool Launch(int sock, std::vector<HostedRun>& runs, std::span<char> buffer) {
  msghdr msg{};
  iovec io{buffer.data(), buffer.size()};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (fds.size() != 2 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    for (int fd : fds) ::close(fd);  // the sender reads the end of both pipes
    return true;
  }
  const int answer_fd = fds[0], status_fd = fds[1];
  Result<CheckRequest> request = DecodeCheckRequest(std::string_view(buffer.data(), static_cast<size_t>(n)));
  if (!request) {
    ::close(answer_fd);
    ReportStatus(status_fd, {{"error", request.error().what()}});
    return true;
  }
  const pid_t host = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(answer_fd);
    ReportStatus(status_fd, {{"error", "fork: " + HostErrnoText(e)}});
    return true;
  }
  if (pid == 0) {
    // Only the run's own pipe stays open in its process.
    ::close(sock);
    ::close(status_fd);
    for (const HostedRun& other : runs) {
      ::close(other.pidfd);
      ::close(other.status_fd);
    }
    RunCheckChild(*request, answer_fd, host);
  }
  ::close(answer_fd);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    HostedRun lost{pid, -1, -1, {}, false};
    lost.status_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Reap(lost);
    ReportStatus(status_fd, {{"error", "pidfd_open: " + HostErrnoText(e)}});
    return true;
  }
  const int64_t seconds = request->limits.time_seconds;
  const auto deadline = seconds > 0 && seconds < int64_t{1} << 32 ? Clock::now() + std::chrono::seconds(seconds)
                                                                   : Clock::time_point::max();
  runs.push_back({pid, pidfd, status_fd, deadline, false});
  return true;
}

int PollTimeoutMs(const std::vector<HostedRun>& runs) {
  auto next = Clock::time_point::max();
  for (const HostedRun& run : runs) {
    if (!run.timed_out) next = std::min(next, run.deadline);
  }
  if (next == Clock::time_point::max()) return 60000;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

[[noreturn]] void HostMain(int sock) {
  ::prctl(PR_SET_NAME, "trel-check-host");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);  // a status for a worker that is gone
  // What every run's process would otherwise set up again: the HTTP
  // library's global state (TLS included) and librpm's configuration.
  { const HttpClient warm_up; }
  InitRpmLibrary();
  std::vector<HostedRun> runs;
  // The request buffer is the host's alone: a run's process has its request
  // decoded, and every page a fork copies costs every run.
  void* const buffer_at = ::mmap(nullptr, kMaxCheckRequestBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer_at == MAP_FAILED) ::_exit(kExitNoHost);
  ::madvise(buffer_at, kMaxCheckRequestBytes, MADV_DONTFORK);
  const std::span<char> buffer(static_cast<char*>(buffer_at), kMaxCheckRequestBytes);
  // Ready: the service's start-up waits for this before it goes on.
  if (::send(sock, &kHostReady, 1, MSG_NOSIGNAL) != 1) ::_exit(kExitNoHost);
  bool left_overs = false;
  for (;;) {
    std::vector<pollfd> fds{{sock, POLLIN, 0}};
    for (const HostedRun& run : runs) fds.push_back({run.pidfd, POLLIN, 0});
    int timeout = PollTimeoutMs(runs);
    if (left_overs && (timeout < 0 || timeout > 200)) timeout = 200;  // until they are reaped
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) EndAll(runs);
    // A run that ended may have left processes behind: one that was ended
    // left its programs; even a normal end may leave a process it forked
    // (holding the run's pipe, which would hold its worker).
    bool ended = false;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (fds[i + 1].revents != 0) {
        Reap(runs[i]);
        runs[i].pid = -1;
        ended = true;
      }
    }
    std::erase_if(runs, [](const HostedRun& run) { return run.pid < 0; });
    if (ended || left_overs) left_overs = EndLeftOvers(runs);
    const auto now = Clock::now();
    for (HostedRun& run : runs) {
      if (!run.timed_out && now >= run.deadline) {
        run.timed_out = true;
        ::kill(-run.pid, SIGKILL);
        ::kill(run.pid, SIGKILL);
      }
    }
    if (fds[0].revents != 0 && !Launch(sock, runs, buffer)) EndAll(runs);
  }
}

}  // namespace

void RunCheckHostLoop(int sock) { HostMain(sock); }

}  // namespace trel
