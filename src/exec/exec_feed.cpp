/*
 * Spawns a program with its output on two pipes and its input on a socket or the null device, then
 * serves all of them from a single poll loop. The loop normally ends when both output pipes reach
 * end of file; only then is the process reaped and its wait status turned into an error text.
 * Passing the limit kills the process group, after which the loop goes on reading until the pipes
 * close.
 */
#include "exec/exec_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/logger.h"
#include "exec/command_text.h"

extern char** environ;

namespace trel {
namespace {

// Owns one descriptor and closes it on destruction, so the early returns below release whatever
// was opened. Copying is disabled because two owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Takes the error number as an argument because posix_spawnp returns its error instead of setting
// errno.
Error SysError(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, ErrnoText(err))); }

// Appends to a string it does not own, up to max bytes. With max 10 and 8 bytes held, a chunk of 5
// adds 2; with max 0 nothing is kept.
struct Capture {
  std::string* text;
  size_t max;
  void Add(const char* data, size_t n) {
    if (text->size() >= max) return;
    text->append(data, std::min(n, max - text->size()));
  }
};

}  // namespace

FeedResult ExecuteWithInput(const CmdOptions& command, const FeedOptions& feed) {
  FeedResult result;
  if (command.LogCommand) {
    TLOG_INFO("{}", CommandLineForLog(command));
  }
  // Taken before the set-up, so the limit also covers the time spent starting the program.
  const auto started = std::chrono::steady_clock::now();

  int out_pipe[2], err_pipe[2], in_pair[2];
  // Close-on-exec keeps the original descriptors out of the program; the dup2 copies made for 0, 1
  // and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.Err = Wrap("stdout pipe error: ", SysError("pipe", errno));
    return result;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.Err = Wrap("stderr pipe error: ", SysError("pipe", errno));
    return result;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // A socket, not a pipe, for standard input: a write after the program has
  // gone gives EPIPE through MSG_NOSIGNAL instead of a SIGPIPE to the service.
  Fd in_child, in_ours;
  if (feed.FeedNewlines) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
      result.Err = Wrap("stdin pipe error: ", SysError("socketpair", errno));
      return result;
    }
    in_child.Reset(in_pair[0]);
    in_ours.Reset(in_pair[1]);
    ::shutdown(in_child.get(), SHUT_WR);
    ::fcntl(in_ours.get(), F_SETFL, ::fcntl(in_ours.get(), F_GETFL) | O_NONBLOCK);
  } else {
    in_child.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (!command.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new group whose id equals its pid, which is what lets
  // kill(-pid) reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, as does a blocked one, so SIGPIPE is reset here
  // and the mask is emptied below.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers refer to strings inside command, which outlives the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.Name.c_str()));
  for (const std::string& a : command.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.Name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.Err = Wrap("start error: ", SysError(command.Name, rc));
    return result;
  }
  TLOG_INFO("Command started with PID: {}", pid);
  // The parent must drop its copies of the write ends, or the reads would never see end of file
  // and the loop would not finish.
  out_w.Close();
  err_w.Close();
  in_child.Close();

  Capture out{&result.Stdout, feed.MaxCaptureBytes};
  Capture err{&result.Stderr, feed.MaxCaptureBytes};
  const std::string newlines(4096, '\n');
  std::array<char, 65536> buf;
  bool timed_out = false;

  while (out_r.open() || err_r.open()) {
    int wait_ms = -1;
    if (feed.Limit && !timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          started + *feed.Limit - std::chrono::steady_clock::now());
      // The cast truncates, so less than one millisecond left already counts as passed.
      if (left.count() <= 0) {
        timed_out = true;
        ::kill(-pid, SIGKILL);
        in_ours.Close();
        continue;
      }
      // Waiting at most a minute keeps the value within int; a longer limit just takes more
      // rounds.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    // The set is rebuilt each round because descriptors close along the way; an index of -1 marks
    // one that is not polled.
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.open()) { out_i = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.open()) { err_i = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_ours.open()) { in_i = static_cast<int>(n); fds[n++] = {in_ours.get(), POLLOUT, 0}; }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      TLOG_WARN("Output scanning error: {}", std::strerror(errno));
      break;
    }
    // Any event leads to a read, since a hang-up can arrive while data is still buffered. Only a
    // zero read or a lasting error closes the stream, and bytes over the cap are still read so the
    // program does not block on a full pipe.
    const auto drain = [&](int i, Fd& fd, Capture& cap) {
      if (i < 0 || fds[i].revents == 0) return;
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        cap.Add(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(out_i, out_r, out);
    drain(err_i, err_r, err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in_ours.Close();
      } else {
        const ssize_t put = ::send(in_ours.get(), newlines.data(), newlines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket buffer or an interrupted call is temporary, so the feed stays open and is
        // tried again; other errors end it.
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) in_ours.Close();
      }
    }
  }
  // Closed before the wait, so a program still reading its input gets end of file instead of
  // waiting for more lines.
  in_ours.Close();

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Checked before the wait status, because a killed program would otherwise be reported as
  // "signal: killed". The flag is set only when a limit exists, so the dereference holds. Output
  // captured so far stays in the result.
  if (timed_out) {
    TLOG_INFO("{}", TimedOutLogText(*feed.Limit));
    result.Err = Error(TimeoutErrorText(*feed.Limit));
  } else if (const std::string ended = WaitStatusText(wstatus); !ended.empty()) {
    TLOG_WARN("Command failed with error: {}", ended);
    result.Err = Wrap("command execution failed: ", Error(ended));
  }
  return result;
}

}  // namespace trel
