#include "support/exit_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "support/wait_for.h"

namespace trel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the pipe until the child has ended (and the pipe is drained) or the
// limit passes; kills the child's process group at the limit. The limit
// stretches by TimeScale(): an instrumented child starts slower, and
// ThreadSanitizer holds a process that exits with threads still running for
// up to a second before it ends.
ProcessEnd Watch(pid_t pid, int out_fd, Clock::time_point start, std::chrono::milliseconds unscaled_limit) {
  const auto limit = Scaled(unscaled_limit);
  ProcessEnd end;
  bool reaped = false;
  int wstatus = 0;
  bool open = true;
  char buf[4096];
  while (!reaped || open) {
    if (!reaped) {
      const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) {
        reaped = true;
        end.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
    }
    if (!reaped && Clock::now() - start > limit) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      reaped = true;
      end.killed_at_limit = true;
      end.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (open) {
      pollfd p{out_fd, POLLIN, 0};
      // Once the child is gone, drain what is left (grandchildren holding the
      // pipe do not keep us: a short wait only).
      const int n = ::poll(&p, 1, reaped ? 50 : 5);
      if (n > 0) {
        const ssize_t got = ::read(out_fd, buf, sizeof buf);
        if (got > 0) {
          end.output.append(buf, static_cast<size_t>(got));
        } else {
          open = false;
        }
      } else if (reaped) {
        open = false;
      }
    }
  }
  ::close(out_fd);
  if (!end.killed_at_limit) {
    if (WIFEXITED(wstatus)) {
      end.exited = true;
      end.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
      end.signal = WTERMSIG(wstatus);
    }
  }
  return end;
}

}  // namespace

std::string ProcessEnd::Describe() const {
  std::string how = killed_at_limit ? "still running at the limit (killed)"
                    : exited        ? fmt::format("exited with status {}", status)
                                    : fmt::format("ended by signal {}", signal);
  return fmt::format("{} after {} ms; output:\n{}", how, took.count(), output);
}

ProcessEnd RunUntilExit(const std::function<void()>& body, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(99);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return Watch(pid, fds[0], start, limit);
}

ProcessEnd RunCommandUntilExit(const std::vector<std::string>& argv, const std::string& dir,
                               const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(args[0], args.data());
    ::_exit(97);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return Watch(pid, fds[0], start, limit);
}

}  // namespace trel::testing
