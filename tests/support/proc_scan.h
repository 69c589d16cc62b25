#pragma once
// Looking at the machine's processes through /proc without throwing: a
// process may end while it is read (its files then read as empty).
//
//   pid_t scanner = FindProcess([](const std::string& cmdline) { return cmdline.find("scan") != npos; });
//   pid_t parent = ParentOf(scanner);

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace trel::testing {

// The whole file, or what could be read of it ("" when it is gone).
inline std::string ReadProcText(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  ::closedir(dir);
  return out;
}

// The state letter and parent of a process ('\0' and -1 when it is gone).
struct ProcState {
  char state = '\0';
  pid_t parent = -1;
};
inline ProcState StateOf(pid_t pid) {
  const std::string stat = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  ProcState out;
  long ppid = -1;
  if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &out.state, &ppid) == 2) {
    out.parent = static_cast<pid_t>(ppid);
  }
  return out;
}
inline pid_t ParentOf(pid_t pid) { return StateOf(pid).parent; }

// The first live process whose command line (arguments joined by blanks)
// `match` accepts, or -1.
inline pid_t FindProcess(const std::function<bool(const std::string& cmdline)>& match) {
  for (pid_t pid : ProcessIds()) {
    std::string cmdline = ReadProcText("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (!cmdline.empty() && match(cmdline)) return pid;
  }
  return -1;
}

}  // namespace trel::testing
