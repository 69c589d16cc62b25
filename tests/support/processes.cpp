/*
 * Takes process facts from /proc and reports failure through return values. The id listing feeds
 * the full snapshot, which feeds both command-line searches, while the state lookup reads one
 * process directly. Nothing is kept between calls, so each one sees /proc afresh.
 */
#include "support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace trel::testing {
namespace {

// The whole file, or false when it cannot be read.
bool ReadWhole(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // What was read before the error stays in `out`, so callers must go by the result.
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<ProcessInfo> RunningProcesses() {
  std::vector<ProcessInfo> found;
  for (pid_t pid : ProcessIds()) {
    ProcessInfo info;
    info.pid = pid;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (ReadWhole(dir + "/cmdline", info.cmdline) && ReadWhole(dir + "/status", info.status)) {
      found.push_back(std::move(info));
    }
  }
  return found;
}

int ProcessesWithCommandLine(const std::string& part) {
  int n = 0;
  for (ProcessInfo& p : RunningProcesses()) {
    // With blanks for the '\0' bytes, `part` can span arguments: "a\0b\0" is searched as "a b ".
    for (char& c : p.cmdline) c = c == '\0' ? ' ' : c;
    if (p.cmdline.find(part) != std::string::npos) ++n;
  }
  return n;
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      ids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  ::closedir(proc);
  return ids;
}

ProcState StateOf(pid_t pid) {
  std::string stat;
  ProcState out;
  if (!ReadWhole("/proc/" + std::to_string(pid) + "/stat", stat)) return out;
  // The program name in parentheses may itself hold blanks or ')', so parsing starts after the
  // last one: "7 (a) b) S 1" gives 'S' and 1.
  const size_t close = stat.rfind(')');
  long ppid = -1;
  if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &out.state, &ppid) == 2) {
    out.parent = static_cast<pid_t>(ppid);
  }
  return out;
}

pid_t FindProcess(const std::function<bool(const std::string& cmdline)>& match) {
  for (ProcessInfo& p : RunningProcesses()) {
    for (char& c : p.cmdline) c = c == '\0' ? ' ' : c;
    // Kernel threads have an empty command line and are not offered to `match`.
    if (!p.cmdline.empty() && match(p.cmdline)) return p.pid;
  }
  return -1;
}

}  // namespace trel::testing
