#pragma once
// The check host: small single-threaded processes that main starts at boot,
// each of which forks one process for each check run it is given
// (app/check_child.h). The service itself, with its hundreds of threads,
// never forks to run a check. A host is the service's own program started
// afresh (fork and exec, before the service has any thread): it shares no
// memory with the service or the other hosts, so that many runs can start
// and end at once on many cores (processes forked from one parent contend
// on its memory's bookkeeping in the kernel, more with every such process).
//
// A run: the worker thread makes two pipes and sends the request with their
// writing ends over the host's socket (SOCK_SEQPACKET, the ends as
// SCM_RIGHTS). The run's process writes its log lines and result to the
// first; the host writes how the process ended to the second once it has
// reaped it: its exit status or signal, or that the host ended it at its
// time limit (SIGKILL to its whole process group). The worker blocks
// reading them, as it blocked in the check before.
//
// The host is its runs' subreaper: the programs of a run that was ended
// (each in a process group of its own) are killed and reaped with it. When
// the service ends, the host sees its socket close, kills every run with its
// programs and exits; a run's process dies with its host (PR_SET_PDEATHSIG).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/check_channel.h"
#include "app/check_request.h"
#include "core/error.h"

namespace trel {

// How a run's process ended.
struct RunEnd {
  enum class How {
    kExited,      // code is its exit status
    kSignalled,   // code is the signal
    kTimedOut,    // the host ended it at its time limit
    kHostFailed,  // no process ran, or the host is gone: host_error says why
  };
  How how = How::kHostFailed;
  int code = 0;
  std::string host_error;
  bool host_gone = false;  // the host itself has ended
  RunAnswer answer;       // what it sent back
  int64_t cpu_ms = 0;     // its CPU time (user and system)
  int64_t max_rss_kb = 0;  // its peak resident memory
};

// How many hosts the service starts: one a core, at least 4, at most 16
// (one host starts about a thousand runs a second).
size_t DefaultCheckHostCount();

// The first call in the main of every program that starts check hosts
// (after its static set-up, before anything else): when the program was
// started as a check host, it becomes one and never returns.
void BecomeCheckHostIfAsked();

class CheckHost {
 public:
  // Starts the hosts: `processes` of them, which take the runs in turn, and
  // waits until each is set up; one that ends or stays silent fails the
  // start. Only while the process has a single thread. `program` is what
  // each host runs: this program, or in a test one that fails to become a
  // host.
  static Result<std::shared_ptr<CheckHost>> Start(size_t processes = DefaultCheckHostCount(),
                                                  const char* program = "/proc/self/exe");
  // Closes the sockets (each host then ends its runs and exits) and reaps them.
  ~CheckHost();
  CheckHost(const CheckHost&) = delete;
  CheckHost& operator=(const CheckHost&) = delete;

  // Runs the request in a process of its own and waits for it to end; its
  // log lines go to `on_log` as they come. Any thread may call it.
  RunEnd Run(const CheckRequest& request, const std::function<void(const RunLogLine&)>& on_log) const;

  // The hosts' process ids (a run's process is a child of one of them).
  std::vector<pid_t> pids() const;

 private:
  struct Process {
    int sock;
    pid_t pid;
  };
  // How long start-up waits for the hosts to be set up (each loads the
  // program and its libraries again).
  static constexpr std::chrono::seconds kHostStartTime{60};
  static std::string AwaitReady(const Process& host, std::chrono::steady_clock::time_point deadline);
  explicit CheckHost(std::vector<Process> hosts) : hosts_(std::move(hosts)) {}
  std::vector<Process> hosts_;
  mutable std::atomic<size_t> next_{0};
};

}  // namespace trel
