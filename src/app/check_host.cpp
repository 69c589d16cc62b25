#include "app/check_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/check_child.h"
#include "net/http_client.h"

namespace trel {
namespace {

using Clock = std::chrono::steady_clock;

// A request with its settings is a few kilobytes; a package's texts may make
// it larger, never this large.
// (A message on the socket is bounded by its send buffer, some 200 KiB.)
constexpr size_t kMaxRequest = size_t{1} << 20;

std::string ErrnoText(int e) { return std::strerror(e); }

void CloseFd(int fd) {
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

// ---- the host's side ----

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
  CloseFd(run.pidfd);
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
bool Launch(int sock, std::vector<HostedRun>& runs, std::vector<char>& buffer) {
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
    ReportStatus(status_fd, {{"error", "fork: " + ErrnoText(e)}});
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
    ReportStatus(status_fd, {{"error", "pidfd_open: " + ErrnoText(e)}});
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
  // library's global state (TLS included).
  { const HttpClient warm_up; }
  std::vector<HostedRun> runs;
  std::vector<char> buffer(kMaxRequest);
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

// ---- the service's side ----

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

Result<std::shared_ptr<CheckHost>> CheckHost::Start(size_t processes) {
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
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      ::close(pair[0]);
      ::close(pair[1]);
      undo();
      return Fail(KindOfErrno(e), "check host fork: " + ErrnoText(e));
    }
    if (pid == 0) {
      // Only the service may hold the other hosts' sockets: each host sees
      // its own close when the service ends.
      for (const Process& other : hosts) ::close(other.sock);
      ::close(pair[0]);
      HostMain(pair[1]);
    }
    ::close(pair[1]);
    hosts.push_back({pair[0], pid});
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
  RunEnd end;
  Pipe answer, status;
  if (!answer.Open() || !status.Open()) {
    end.host_error = "pipe: " + ErrnoText(errno);
    return end;
  }
  const std::string text = EncodeCheckRequest(request);
  if (text.size() > kMaxRequest) {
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
  ReadStatus(ReadAll(status.read), end);
  return end;
}

}  // namespace trel
