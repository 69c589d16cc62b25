#include "exec/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/logger.h"
#include "exec/child_records.h"
#include "exec/command_text.h"
#include "exec/line_splitter.h"

extern char** environ;

namespace trel {
namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end, write_end;
};

// pipe2 with close-on-exec on both ends: only the dup2'd copies reach the
// child. Returns the errno on failure.
int MakePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read_end.reset(fds[0]);
  p.write_end.reset(fds[1]);
  return 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Starts the program in a process group of its own with stdin from `in_fd`
// (the null device when -1) and stdout/stderr on the pipes' write ends.
// posix_spawn reports a failed chdir or exec of the child back to us as its
// return value.
Result<pid_t> Spawn(const CmdOptions& options, const std::string& program, int in_fd, int out_fd, int err_fd) {
  if (!options.Dir.empty()) {
    struct stat st;
    if (stat(options.Dir.c_str(), &st) != 0) return Fail(KindOfErrno(errno), fmt::format("chdir {}: {}", options.Dir, ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode)) return Fail(ErrorKind::kNotFound, fmt::format("chdir {}: {}", options.Dir, ErrnoText(ENOTDIR)));
  }

  std::vector<char*> argv;
  argv.reserve(options.Args.size() + 2);
  argv.push_back(const_cast<char*>(options.Name.c_str()));
  for (const std::string& a : options.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (in_fd < 0) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // Nothing the service has open (sockets, log files, other calls' pipes)
  // leaks into the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Dir.c_str());

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> envp;
  if (options.CleanEnv) {
    for (const std::string& entry : options.Env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  } else if (!options.Env.empty()) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& extra : options.Env) {
        if (std::string_view(extra).substr(0, extra.find('=')) == name) replaced = true;
      }
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& extra : options.Env) envp.push_back(const_cast<char*>(extra.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(KindOfErrno(rc), fmt::format("fork/exec {}: {}", program, ErrnoText(rc)));
  return pid;
}

// One output stream of the program: its pipe, its line splitter and what
// was captured from it (its lines, or its bytes as they came).
class Stream {
 public:
  Stream(UniqueFd& fd, const std::vector<std::string>& secrets, bool keep, bool bytes, size_t cap)
      : fd_(fd), keep_(keep), bytes_(bytes), cap_(cap), splitter_([this, &secrets](std::string_view line) {
          if (keep_ && !bytes_) {
            Keep(line);
            Keep("\n");
          }
          if (Logger()->should_log(spdlog::level::debug)) {
            if (secrets.empty()) {
              TLOG_DEBUG("PROCESS OUTPUT: {}", line);
            } else {
              TLOG_DEBUG("PROCESS OUTPUT: {}", MaskSecrets(std::string(line), secrets));
            }
          }
        }) {}
  // The splitter's sink points at this object: never copied or moved.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  std::string& captured() { return captured_; }
  // Part of what the program wrote is missing from captured().
  bool cut() const { return cut_; }

  // Reads what is there; closes the stream at end of file or on a read error.
  void ReadSome() {
    std::array<char, 65536> buf;
    const ssize_t n = read(fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::string_view data(buf.data(), static_cast<size_t>(n));
      if (keep_ && bytes_) Keep(data);
      if (!splitter_.Feed(data) && !warned_) ScanFailed();
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) {
      TLOG_WARN("Output scanning error: {}", "read: " + ErrnoText(errno));
      warned_ = true;
      if (keep_) cut_ = true;
    } else if (!splitter_.Finish() && !warned_) {
      ScanFailed();
    }
    fd_.reset();
  }

  // Stops reading without taking a half-read line (time limit passed).
  void Abandon() { fd_.reset(); }

  // Stops reading as if the stream had ended: a half-read line still counts.
  void Close() {
    if (!open()) return;
    if (!splitter_.Finish() && !warned_) ScanFailed();
    fd_.reset();
  }

 private:
  void Keep(std::string_view data) {
    if (cap_ != 0 && captured_.size() + data.size() > cap_) {
      data = data.substr(0, cap_ - captured_.size());
      cut_ = true;
    }
    captured_.append(data);
  }

  // A line over the limit ends the stream's line-by-line log and, where
  // lines are captured, its capture (bytes are still captured whole).
  void ScanFailed() {
    warned_ = true;
    if (bytes_) {
      TLOG_DEBUG("PROCESS OUTPUT: the rest is captured but not logged ({})", LineSplitter::kTooLong);
      return;
    }
    TLOG_WARN("Output scanning error: {}", LineSplitter::kTooLong);
    if (keep_) cut_ = true;
  }

  UniqueFd& fd_;
  const bool keep_, bytes_;
  const size_t cap_;
  std::string captured_;
  LineSplitter splitter_;
  bool warned_ = false;
  bool cut_ = false;
};

// Standard input fed by the service: an endless stream of empty lines (every
// prompt answered with an empty answer), or a given text followed by end of
// file. A socket, not a pipe, so that a write after the program has gone gives
// EPIPE through MSG_NOSIGNAL instead of a SIGPIPE to the service.
class InputFeed {
 public:
  // `text` null: empty lines without end. Returns the errno on failure.
  int Open(const std::string* text) {
    text_ = text;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    child_.reset(pair[0]);
    ours_.reset(pair[1]);
    shutdown(child_.get(), SHUT_WR);
    fcntl(ours_.get(), F_SETFL, fcntl(ours_.get(), F_GETFL) | O_NONBLOCK);
    return 0;
  }
  int child_fd() const { return child_.get(); }
  void StartedChild() { child_.reset(); }
  bool open() const { return ours_.get() >= 0; }
  int fd() const { return ours_.get(); }
  void Feed(short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return Close();
    static const std::string kNewlines(4096, '\n');
    const std::string_view rest =
        text_ ? std::string_view(*text_).substr(sent_) : std::string_view(kNewlines);
    if (rest.empty()) return Close();  // end of file for the program
    const ssize_t put = send(ours_.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Close();
    if (put > 0 && text_) sent_ += static_cast<size_t>(put);
    if (text_ && sent_ >= text_->size()) Close();
  }
  void Close() { ours_.reset(); }

 private:
  const std::string* text_ = nullptr;
  size_t sent_ = 0;
  UniqueFd child_, ours_;
};

// After the program has ended, what its pipes still hold is read for at most
// this long: a process that left the group and keeps a pipe open (or keeps
// writing) cannot hold the call.
constexpr std::chrono::milliseconds kDrainAfterEnd{200};

Clock::time_point DeadlineFrom(Clock::time_point start, std::chrono::nanoseconds timeout) {
  if (timeout == kNoTimeLimit || timeout >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool Accepted(const CmdOptions& options, int status) {
  return std::find(options.AcceptExitStatus.begin(), options.AcceptExitStatus.end(), status) !=
         options.AcceptExitStatus.end();
}

int PollTimeoutMs(Clock::time_point deadline, bool have_pidfd) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  // Without a pidfd the end of the process is only noticed by looking.
  if (!have_pidfd && ms > 20) ms = 20;
  if (ms > 60'000) ms = 60'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Absolute PATH entries only, so the working directory never supplies a program.
Result<std::string> ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* env_path = std::getenv("PATH");
    const std::string search = env_path ? env_path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= search.size()) {
      size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      const std::string dir = search.substr(start, end - start);
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  return Fail(ErrorKind::kNotFound, fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

CommandOutput ExecuteWithTimeout(const CmdOptions& options, std::chrono::nanoseconds timeout) {
  if (options.LogCommand) TLOG_INFO("{}", LogSafe(CommandLineForLog(options)));  // arguments name outside things
  const Clock::time_point started_at = Clock::now();
  const Clock::time_point deadline = DeadlineFrom(started_at, timeout);

  CommandOutput result;
  const bool bytes = options.Output == Capture::kCombinedBytes;
  const bool combined = options.Output == Capture::kCombined || bytes;
  Pipe out, err;
  if (int e = MakePipe(out)) {
    result.error = Wrap("stdout pipe error: ", Error("pipe2: " + ErrnoText(e)));
    return result;
  }
  if (!combined) {
    if (int e = MakePipe(err)) {
      result.error = Wrap("stderr pipe error: ", Error("pipe2: " + ErrnoText(e)));
      return result;
    }
  }
  InputFeed feed;
  const bool feeds = options.Input.has_value() || options.FeedNewlines;
  if (feeds) {
    if (int e = feed.Open(options.Input ? &*options.Input : nullptr)) {
      result.error = Wrap("stdin pipe error: ", Error("socketpair: " + ErrnoText(e)));
      return result;
    }
  }
  Result<std::string> program = ResolveProgram(options.Name);
  const int err_fd = combined ? out.write_end.get() : err.write_end.get();
  Result<pid_t> spawned = program ? Spawn(options, *program, feeds ? feed.child_fd() : -1,
                                          out.write_end.get(), err_fd)
                                  : Result<pid_t>(Fail(program.error()));
  if (!spawned) {
    result.error = Wrap("start error: ", spawned.error());
    return result;
  }
  const pid_t pid = *spawned;
  const ChildRecord record(pid);  // until the group is killed and reaped below
  result.started = true;
  out.write_end.reset();
  err.write_end.reset();
  feed.StartedChild();
  TLOG_INFO("Command started with PID: {}", pid);

  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  Stream streams[2] = {
      Stream(out.read_end, options.Secrets, true, bytes, options.MaxOutputBytes),
      Stream(err.read_end, options.Secrets, options.Output == Capture::kStdoutThenStderr, bytes,
             options.MaxOutputBytes)};
  bool reaped = false, timed_out = false;
  std::optional<std::string> stopped;
  const bool watched = static_cast<bool>(options.Watch);
  const auto watch_every = std::max(options.WatchEvery, std::chrono::milliseconds(1));
  Clock::time_point next_watch = watched ? started_at + watch_every : Clock::time_point::max();
  int wait_status = 0;
  Clock::time_point drain_until = Clock::time_point::max();
  auto try_reap = [&] {
    if (reaped) return;
    pid_t r;
    do {
      r = waitpid(pid, &wait_status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      drain_until = Clock::now() + kDrainAfterEnd;
    }
  };

  // Read both pipes until both end and the process has ended. Once the
  // process is gone, what is already in the pipes is still read for a short
  // while, but nothing that keeps a pipe open is waited for.
  while (streams[0].open() || streams[1].open() || !reaped) {
    const Clock::time_point now = Clock::now();
    if (!reaped && now >= deadline) {
      timed_out = true;
      break;
    }
    if (!reaped && now >= next_watch) {
      stopped = options.Watch();
      if (stopped) break;
      next_watch = Clock::now() + watch_every;
    }
    if (reaped && now >= drain_until) break;
    pollfd fds[4];
    Stream* owner[4] = {nullptr, nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (s.open()) {
        fds[n] = {s.fd(), POLLIN, 0};
        owner[n++] = &s;
      }
    }
    const bool watch_pid = !reaped && pidfd.get() >= 0;
    int pid_index = -1, feed_index = -1;
    if (watch_pid) {
      pid_index = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (feed.open() && !reaped) {
      feed_index = static_cast<int>(n);
      fds[n++] = {feed.fd(), POLLOUT, 0};
    }
    const int wait_ms = reaped ? 0 : PollTimeoutMs(std::min(deadline, next_watch), pidfd.get() >= 0);
    const int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be read; the process is still waited for (and
      // killed at the limit).
      if (streams[0].open() || streams[1].open()) TLOG_WARN("Output scanning error: {}", "poll: " + ErrnoText(errno));
      for (Stream& s : streams) s.Close();
      feed.Close();
      usleep(10000);
      try_reap();
      continue;
    }
    if (ready == 0 && reaped) break;  // the process has ended and the pipes hold nothing more
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (owner[i]) {
        owner[i]->ReadSome();
      } else if (static_cast<int>(i) == pid_index) {
        try_reap();
      } else if (static_cast<int>(i) == feed_index) {
        feed.Feed(fds[i].revents);
      }
    }
    if (!watch_pid) try_reap();
  }

  // Everything the call started in the program's process group ends with it,
  // whether the limit passed or the program ended (the group outlives its
  // leader while a member lives).
  kill(-pid, SIGKILL);
  feed.Close();
  if (timed_out || stopped) {
    for (Stream& s : streams) s.Abandon();
  } else {
    for (Stream& s : streams) s.Close();
  }
  while (!reaped) {
    if (waitpid(pid, &wait_status, 0) == pid || errno != EINTR) reaped = true;
  }
  result.run_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at);

  result.output = std::move(streams[0].captured());
  result.output += streams[1].captured();
  result.output_cut = streams[0].cut() || streams[1].cut();

  if (timed_out) {
    result.timed_out = true;
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    TLOG_INFO("{}", TimedOutLogText(timeout));
    TLOG_INFO("{}", PartialOutputLogText(options.Secrets.empty() ? result.output
                                                                  : MaskSecrets(result.output, options.Secrets)));
    result.error = Error(ErrorKind::kTimeout, TimeoutErrorText(timeout));
    return result;
  }
  if (stopped) {
    result.stopped = true;
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    TLOG_INFO("Command stopped, process was terminated: {}", *stopped);
    result.error = Wrap("command stopped: ", Error(*stopped));
    return result;
  }
  if (WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  const bool accepted = result.exit_status && Accepted(options, *result.exit_status);
  const std::string cause = WaitStatusText(wait_status);
  if (!cause.empty() && !accepted) {
    TLOG_WARN("Command failed with error: {}", cause);
    result.error = Wrap("command execution failed: ", Error(cause));
    return result;
  }
  TLOG_INFO("Command completed successfully");
  return result;
}

}  // namespace trel
