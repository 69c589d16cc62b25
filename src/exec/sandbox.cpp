#include "exec/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/logger.h"
#include "exec/command_text.h"
#include "exec/execute.h"

namespace trel {
namespace {

std::mutex& ConfigMutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to shared state, so callers hold ConfigMutex while they use it.
SandboxConfig& Config() {
  static SandboxConfig config;
  return config;
}

// What the tools need of /etc (the dynamic linker's cache, user and group
// names, alternatives links, rpm, dpkg and rpmlint configuration, perl and
// python settings); nothing else of it, so no credentials of the host show.
constexpr const char* kEtcEntries[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "passwd",    "group",     "nsswitch.conf", "alternatives",
    "localtime",   "timezone",   "rpm",          "dpkg",      "xdg",       "perl",          "python3",
    "python3.11",  "magic",      "magic.mime",   "mime.types", "os-release", "debian_version", "login.defs",
};

constexpr const char* kSandboxPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// The environment of a program that evaluates package content: nothing of
// the service's own.
std::vector<std::string> CleanEnvironment(const CmdOptions& command) {
  std::vector<std::string> env = {std::string("PATH=") + kSandboxPath, "HOME=/tmp", "LANG=C.UTF-8", "TMPDIR=/tmp"};
  // The command's own entries replace a default of the same name.
  for (const std::string& extra : command.Env) {
    // The name is the text before '='. An extra "HOME=/work" gives HOME, drops "HOME=/tmp" and is
    // then added; of two extras with one name the later stays.
    const std::string_view name = std::string_view(extra).substr(0, extra.find('='));
    std::erase_if(env, [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
    env.push_back(extra);
  }
  return env;
}

std::string ChdirOf(const CmdOptions& command, const SandboxPolicy& policy) {
  if (!command.Dir.empty()) return command.Dir;
  if (!policy.writable.empty()) return policy.writable.front();
  return "/";
}

std::vector<std::string> LimitArgs(const SandboxLimits& limits) {
  return {"prlimit", fmt::format("--nproc={}", limits.max_processes), fmt::format("--fsize={}", limits.max_file_bytes),
          fmt::format("--cpu={}", limits.max_cpu_seconds), "--"};
}

// --- The leased users -------------------------------------------------------

// A tree given to another user is walked at most this deep (one descriptor
// per level); what lies deeper keeps its owner.
constexpr int kHandDepth = 128;

// Gives the tree at `path` to uid:gid without following links; a regular
// file loses its set-user-id and set-group-id bits.
void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  bool warned = false;  // once per tree
  const auto give = [&](int dir_fd, const char* name) {
    if (fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && !warned) {
      TLOG_WARN("chown {} (in {}): {}", LogSafe(name), LogSafe(path), ErrnoText(errno));
      warned = true;
    }
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      (void)fchmodat(dir_fd, name, st.st_mode & 07777 & ~(S_ISUID | S_ISGID), 0);
    }
  };
  give(AT_FDCWD, path.c_str());
  const int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;  // a file or a link: done
  std::vector<DIR*> stack;
  if (DIR* d = fdopendir(top)) {
    stack.push_back(d);
  } else {
    close(top);
  }
  while (!stack.empty()) {
    DIR* dir = stack.back();
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      closedir(dir);
      stack.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    give(dirfd(dir), e->d_name);
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (static_cast<int>(stack.size()) >= kHandDepth) continue;
    const int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    if (DIR* d = fdopendir(sub)) {
      stack.push_back(d);
    } else {
      close(sub);
    }
  }
}

// Holds a user id against other processes of this host (other instances of
// the service, test programs): an abstract socket named after the id, which
// only one process can bind and which goes with the process.
int ClaimAcrossProcesses(uid_t uid) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = fmt::format("trel-hook-sandbox-user-{}", uid);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The pool of user ids; the least recently used free one is leased first, so
// a user's last processes are long gone before it serves another sandbox.
class UserPool {
 public:
  struct Lease {
    uid_t uid;
    int claim;  // the descriptor that holds it against other processes
  };

  static UserPool& Instance() {
    static UserPool pool;
    return pool;
  }

  Lease Take(const SandboxLimits& limits) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (bool warned = false;; warned = true) {
      Configure(limits);
      // One pass over the free ids; an id another process holds goes last.
      for (size_t tries = free_.size(); tries > 0; --tries) {
        const uid_t uid = free_.front();
        free_.pop_front();
        const int claim = ClaimAcrossProcesses(uid);
        if (claim >= 0) {
          leased_.insert(uid);
          return {uid, claim};
        }
        free_.push_back(uid);
      }
      if (!warned) {
        TLOG_WARN("no sandbox user free among {} ids from {} (FIRST_UID, UID_COUNT): waiting for one", count_,
                  first_);
      }
      freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void Give(const Lease& lease) {
    close(lease.claim);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      leased_.erase(lease.uid);
      if (lease.uid >= first_ && lease.uid - first_ < count_) free_.push_back(lease.uid);
    }
    freed_.notify_one();
  }

 private:
  // A new range takes effect at once; ids still leased return to it only if
  // they belong to it.
  void Configure(const SandboxLimits& limits) {
    const auto first = static_cast<uid_t>(std::clamp<int64_t>(limits.first_uid, 1, 0xFFFFFFFE));
    const auto count = static_cast<uid_t>(std::clamp<int64_t>(limits.uid_count, 1, 0xFFFFFFFE - first));
    if (first == first_ && count == count_) return;
    first_ = first;
    count_ = count;
    free_.clear();
    for (uid_t i = 0; i < count_; ++i) {
      if (!leased_.count(first_ + i)) free_.push_back(first_ + i);
    }
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  uid_t first_ = 0, count_ = 0;
  std::deque<uid_t> free_;
  std::set<uid_t> leased_;
};

// One sandbox's own user: its trees are the user's from the lease on, and the
// service's again (and the id free) when the last copy of the options goes.
class LeasedUser {
 public:
  LeasedUser(const SandboxLimits& limits, std::vector<std::string> trees)
      : lease_(UserPool::Instance().Take(limits)), trees_(Outermost(std::move(trees))) {
    for (const std::string& tree : trees_) ChownTree(tree, lease_.uid, lease_.uid);
  }
  ~LeasedUser() {
    for (const std::string& tree : trees_) ChownTree(tree, geteuid(), getegid());
    UserPool::Instance().Give(lease_);
  }
  LeasedUser(const LeasedUser&) = delete;
  LeasedUser& operator=(const LeasedUser&) = delete;

  uid_t uid() const { return lease_.uid; }

 private:
  // The trees that lie in no other of them.
  static std::vector<std::string> Outermost(std::vector<std::string> trees) {
    std::sort(trees.begin(), trees.end());
    std::vector<std::string> out;
    for (const std::string& t : trees) {
      const bool inside = std::any_of(out.begin(), out.end(), [&](const std::string& o) {
        return t == o || t.rfind(o.back() == '/' ? o : o + "/", 0) == 0;
      });
      if (!inside) out.push_back(t);
    }
    return out;
  }

  UserPool::Lease lease_;
  std::vector<std::string> trees_;
};

// --- The mounts made as root -------------------------------------------------

// The mount list of the outer bwrap. Directories on the way to a mount point
// that lie in the sandbox's own root (not inside a bound host tree) are made
// open (0755): bwrap would copy the host's permission bits, and a directory
// closed to others would shut the leased user out.
class RootMounts {
 public:
  RootMounts(std::vector<std::string>& args, uid_t user) : a_(args), user_(user) {}

  void Bind(const char* how, const std::string& source, const std::string& dest) {
    Parents(dest);
    a_.insert(a_.end(), {how, source, dest});
    bound_.push_back(dest);
  }
  void Tmpfs(const std::string& dest, const char* perms) {
    Parents(dest);
    a_.insert(a_.end(), {"--perms", perms, "--tmpfs", dest});
    made_.insert(dest);
  }
  void Dir(const std::string& dest) {
    Parents(dest);
    if (!made_.insert(dest).second || InsideBound(dest)) return;
    a_.insert(a_.end(), {"--perms", "0755", "--dir", dest});
  }

  // A readable path: bound as it is, or, for a directory others may not
  // enter, an open directory with each entry bound into it.
  void Readable(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 05) != 05 && st.st_uid != user_ &&
        !InsideBound(path)) {
      std::vector<std::string> names;
      if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
          const std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        closedir(d);
      }
      if (names.size() <= kMaxEntriesShown) {
        std::sort(names.begin(), names.end());
        Dir(path);
        for (const std::string& n : names) {
          // A link is made again as it is (root would otherwise bind
          // whatever it points to on the host).
          const std::string entry = path + "/" + n;
          std::string target(PATH_MAX, '\0');
          const ssize_t size = readlink(entry.c_str(), target.data(), target.size());
          if (size >= 0) {
            target.resize(static_cast<size_t>(size));
            a_.insert(a_.end(), {"--symlink", target, entry});
          } else {
            Bind("--ro-bind-try", entry, entry);
          }
        }
        return;
      }
    }
    Bind("--ro-bind", path, path);
  }

 private:
  static constexpr size_t kMaxEntriesShown = 256;

  bool InsideBound(const std::string& path) const {
    return std::any_of(bound_.begin(), bound_.end(), [&](const std::string& b) {
      return path == b || (path.size() > b.size() && path.compare(0, b.size(), b) == 0 && path[b.size()] == '/');
    });
  }
  void Parents(const std::string& dest) {
    for (size_t slash = dest.find('/', 1); slash != std::string::npos; slash = dest.find('/', slash + 1)) {
      const std::string parent = dest.substr(0, slash);
      if (InsideBound(parent)) return;
      if (made_.insert(parent).second) a_.insert(a_.end(), {"--perms", "0755", "--dir", parent});
    }
  }

  std::vector<std::string>& a_;
  uid_t user_;
  std::vector<std::string> bound_;
  std::set<std::string> made_ = {"/proc", "/dev"};
};

// As root: the mounts by a bwrap running as root (so every bound path is
// reached whatever the modes on its way), then setpriv to the leased user and
// an unprivileged bwrap that maps it to nobody and forbids user namespaces.
void RootSandboxArgs(std::vector<std::string>& a, const CmdOptions& command, const SandboxPolicy& policy,
                     uid_t uid) {
  a = {"--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
       "--die-with-parent", "--new-session"};
  RootMounts mounts(a, uid);
  mounts.Bind("--ro-bind", "/usr", "/usr");
  for (const char* dir : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    a.insert(a.end(), {"--symlink", std::string("usr/") + dir, std::string("/") + dir});
  }
  mounts.Dir("/etc");
  for (const char* entry : kEtcEntries) {
    mounts.Bind("--ro-bind-try", std::string("/etc/") + entry, std::string("/etc/") + entry);
  }
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev"});
  mounts.Tmpfs("/tmp", "01777");
  mounts.Tmpfs("/var/tmp", "01777");
  for (const std::string& path : policy.readable) mounts.Readable(path);
  for (const std::string& path : policy.writable) mounts.Bind("--bind", path, path);
  const std::string id = std::to_string(uid);
  a.insert(a.end(), {"--", "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--no-new-privs",
                     "--inh-caps=-all", "--bounding-set=-all", "--", "bwrap", "--unshare-user", "--disable-userns",
                     "--die-with-parent", "--bind", "/", "/", "--dev", "/dev", "--uid", "65534", "--gid", "65534",
                     "--chdir", ChdirOf(command, policy), "--"});
}

// Not root: one unprivileged bwrap; its user is the service's own outside.
void UserSandboxArgs(std::vector<std::string>& a, const CmdOptions& command, const SandboxPolicy& policy) {
  a = {"--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session",
       "--uid",         "65534",          "--gid",            "65534",
       "--ro-bind",     "/usr",           "/usr"};
  for (const char* dir : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    a.insert(a.end(), {"--symlink", std::string("usr/") + dir, std::string("/") + dir});
  }
  for (const char* entry : kEtcEntries) {
    a.insert(a.end(), {"--ro-bind-try", std::string("/etc/") + entry, std::string("/etc/") + entry});
  }
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/var/tmp"});
  for (const std::string& path : policy.readable) a.insert(a.end(), {"--ro-bind", path, path});
  for (const std::string& path : policy.writable) a.insert(a.end(), {"--bind", path, path});
  a.insert(a.end(), {"--chdir", ChdirOf(command, policy), "--"});
}

}  // namespace

void SetSandboxConfig(const SandboxConfig& config) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  Config() = config;
}

// Returns a copy, so the lock is released before a command is built or run.
SandboxConfig CurrentSandboxConfig() {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return Config();
}

CmdOptions SandboxCommand(const CmdOptions& command, const SandboxPolicy& policy, const SandboxLimits& limits) {
  CmdOptions boxed = command;
  boxed.Name = "bwrap";
  boxed.Env = CleanEnvironment(command);
  boxed.CleanEnv = true;
  std::vector<std::string>& a = boxed.Args;
  if (geteuid() == 0) {
    std::vector<std::string> trees = policy.writable;
    trees.insert(trees.end(), policy.handed.begin(), policy.handed.end());
    auto user = std::make_shared<const LeasedUser>(limits, std::move(trees));
    RootSandboxArgs(a, command, policy, user->uid());
    boxed.Holds = user;
  } else {
    UserSandboxArgs(a, command, policy);
  }
  const std::vector<std::string> limit_args = LimitArgs(limits);
  a.insert(a.end(), limit_args.begin(), limit_args.end());
  a.push_back(command.Name);
  a.insert(a.end(), command.Args.begin(), command.Args.end());
  return boxed;
}

Result<CmdOptions> Sandboxed(const CmdOptions& command, const SandboxPolicy& policy) {
  const SandboxConfig config = CurrentSandboxConfig();
  switch (config.mode) {
    case SandboxMode::kSandboxed:
      return SandboxCommand(command, policy, config.limits);
    case SandboxMode::kUnsandboxed: {
      CmdOptions bare = command;
      bare.Env = CleanEnvironment(command);
      bare.CleanEnv = true;
      return bare;
    }
    case SandboxMode::kUnavailable:
      break;
  }
  return Fail(fmt::format("{} not run: the sandbox (bubblewrap) cannot run here ({}) and unsandboxed preparation "
                          "is not allowed",
                          command.Name, config.unavailable_reason));
}

Status ProbeSandbox(const SandboxLimits& limits) {
  const CommandOutput run =
      ExecuteWithTimeout(SandboxCommand(CmdOptions{.Name = "true", .Output = Capture::kCombined}, {}, limits),
                         std::chrono::seconds(30));
  if (run.error) {
    // The program's own output usually names the cause, so it is added to the error without its
    // trailing line ends.
    std::string output = run.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return Fail(output.empty() ? run.error->what() : fmt::format("{}: {}", run.error->what(), output));
  }
  return Ok();
}

}  // namespace trel
