#pragma once
// The watch on the scheduled-job file and the reload of the job intervals.
//
// The file's directory is watched (inotify), so that a file replaced by a
// rename is seen. On each change of the file:
//   1. "配置文件被修改: <path>" is printed to standard output;
//   2. a mere creation stops here (its content arrives with the write that
//      follows);
//   3. the file is read again; when it or its trel_hook.corn_job does not
//      decode, "<date time> 无法解析 corn_job 配置: <error>" goes to standard
//      error and nothing changes;
//   4. every job whose interval changed is rescheduled (CornTaskRegistry::Reload).
// A write is a close after writing, a file renamed into place, or (for a
// path that is a symbolic link) a change of the link's target: each of them
// leaves new content under the path. Watching ends when the file is removed.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "pipeline/jobs.h"

namespace trel {

class JobFileWatch {
 public:
  ~JobFileWatch();  // stops watching
  JobFileWatch(const JobFileWatch&) = delete;
  JobFileWatch& operator=(const JobFileWatch&) = delete;

  // True until the watch has ended (file removed, or stopped).
  bool Watching() const { return watching_.load(); }

  static Result<std::unique_ptr<JobFileWatch>> Start(std::shared_ptr<CornTaskRegistry> registry, std::string path);

 private:
  JobFileWatch() = default;
  void Loop();
  void OnChange(bool is_write);

  std::shared_ptr<CornTaskRegistry> registry_;
  std::string path_;
  std::string dir_, name_;
  std::string real_path_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> watching_{false};
  std::thread thread_;
};

// Starts the watch when the file was read at start (else nothing is watched
// and nothing is returned).
std::unique_ptr<JobFileWatch> HotLoadCornTask(std::shared_ptr<CornTaskRegistry> registry, const std::string& path,
                                              bool file_was_read);

// Start-up step 5: registers the jobs of the job list with `scheduler`
// (started here) and watches the job file. A name that names no job gives
// the error "cornTaskJob corn is nil, method %s not found" (start-up stops).
// `find` knows the names (the pipeline's jobs by default).
struct CornTaskRuntime {
  std::shared_ptr<CornTaskRegistry> registry;
  std::unique_ptr<JobFileWatch> watch;
};
Result<CornTaskRuntime> InitCornTask(Services& services, Scheduler& scheduler, const JobFile& jobs,
                                     const std::string& path, bool file_was_read,
                                     CornTaskLookup find = FindCornTask);

}  // namespace trel
