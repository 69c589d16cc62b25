#include "support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::atol(name.c_str()));
    const std::string dir = "/proc/" + name;
    if (ReadWhole(dir + "/cmdline", info.cmdline) && ReadWhole(dir + "/status", info.status)) {
      found.push_back(std::move(info));
    }
  }
  ::closedir(proc);
  return found;
}

int ProcessesWithCommandLine(const std::string& part) {
  int n = 0;
  for (ProcessInfo& p : RunningProcesses()) {
    for (char& c : p.cmdline) c = c == '\0' ? ' ' : c;
    if (p.cmdline.find(part) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace trel::testing
