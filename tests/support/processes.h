#pragma once
// The processes running now, read from /proc without throwing: processes
// come and go while /proc is read (a read of an exiting process's files
// fails with ESRCH), and a throw in a test with threads of its own would end
// the whole test program.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace trel::testing {

struct ProcessInfo {
  pid_t pid = 0;
  std::string cmdline;  // the arguments, each followed by '\0'
  std::string status;   // /proc/<pid>/status
};

// Every process that could be read whole; one that went away meanwhile is
// left out.
std::vector<ProcessInfo> RunningProcesses();

// The processes whose command line (arguments joined by blanks) holds `part`.
int ProcessesWithCommandLine(const std::string& part);

// The ids of the processes there are now.
std::vector<pid_t> ProcessIds();

// The state letter and parent of a process ('\0' and -1 when it is gone).
struct ProcState {
  char state = '\0';
  pid_t parent = -1;
};
ProcState StateOf(pid_t pid);
inline pid_t ParentOf(pid_t pid) { return StateOf(pid).parent; }

// The first live process whose command line (arguments joined by blanks)
// `match` accepts, or -1.
pid_t FindProcess(const std::function<bool(const std::string& cmdline)>& match);

}  // namespace trel::testing
