/*
 * Registers the scheduled jobs, starts the scheduler and reloads the jobs when their file changes.
 * A JobFileWatch owns an inotify descriptor on the file's directory, an eventfd for stopping and a
 * thread running Loop, which sorts the events and calls OnChange; that reads the file again and
 * hands its jobs to the registry. Destroying the watch stops and joins the thread.
 */
#include "pipeline/job_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/logger.h"

namespace trel {
namespace fs = std::filesystem;

namespace {

// Gives "" for a path that is no symbolic link or cannot be resolved, so an empty answer means
// there is no link target to compare.
std::string RealPathOf(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return "";
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? "" : real.string();
}

void PrintLine(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct; localtime would share one static buffer between
  // threads.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return stamp;
}

}  // namespace

Result<std::unique_ptr<JobFileWatch>> JobFileWatch::Start(std::shared_ptr<CornTaskRegistry> registry,
                                                          std::string path) {
  std::unique_ptr<JobFileWatch> w(new JobFileWatch());
  w->registry_ = std::move(registry);
  w->path_ = path;
  const fs::path p(path);
  // A bare file name has no parent path, and inotify needs a real one, so the current directory
  // stands in.
  w->dir_ = p.parent_path().empty() ? "." : p.parent_path().string();
  w->name_ = p.filename().string();
  w->real_path_ = RealPathOf(path);
  w->inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->inotify_fd_ < 0) return Fail(fmt::format("inotify_init1: {}", std::strerror(errno)));
  w->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_fd_ < 0) return Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                        IN_MOVE_SELF;
  // The directory is watched, not the file: a save that renames a new file into place would leave
  // a watch on the old inode.
  if (inotify_add_watch(w->inotify_fd_, w->dir_.c_str(), mask) < 0) {
    return Fail(fmt::format("watch {}: {}", w->dir_, std::strerror(errno)));
  }
  // Set before the thread starts, because Loop ends at once when it finds this false.
  w->watching_ = true;
  JobFileWatch* raw = w.get();
  // Started last, when all that Loop reads is in place. The raw pointer stays valid when the
  // unique_ptr is moved, and the destructor joins before the object goes.
  w->thread_ = std::thread([raw] { raw->Loop(); });
  return w;
}

// The order matters: wake the thread through the eventfd, join it, then close. Closing first would
// leave Loop polling descriptors that are gone.
JobFileWatch::~JobFileWatch() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void JobFileWatch::Loop() {
  // Room for 16 events with the longest name, on Linux 16 * (16 + 255 + 1) = 4352 bytes, aligned
  // so that the cast to inotify_event below is valid.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (watching_) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stopping goes before reading, so changes still queued at shutdown are not handled.
    if (fds[1].revents) break;
    const ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      // Records vary in length: the header plus len bytes of padded name. Moving on here, before
      // any continue, keeps the loop from reading one record twice.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        watching_ = false;  // the directory itself went away
        break;
      }
      const std::string name = ev->len ? std::string(ev->name) : "";
      if (name == name_) {
        // Deletion ends the watch for good. A file moved away is passed over instead, so a save
        // that moves the old file aside and a new one in still reloads.
        if (ev->mask & IN_DELETE) {
          watching_ = false;
          break;
        }
        if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
          real_path_ = RealPathOf(path_);
          OnChange(true);
        } else if (ev->mask & IN_CREATE) {
          // A file just created may still be empty, so this only reports it; the reload follows
          // when the writer closes it.
          OnChange(false);
        }
        continue;
      }
      // Some other entry of the directory changed: when the file is a
      // symbolic link, its target may have moved (a link swapped in place).
      const std::string real = RealPathOf(path_);
      // With the file a link to cur/jobs and cur switched from v1 to v2, the event names "cur",
      // but the resolved path goes from v1/jobs to v2/jobs. Storing the new path makes later
      // events reload only after another switch.
      if (!real.empty() && real != real_path_) {
        real_path_ = real;
        OnChange(true);
      }
    }
  }
  watching_ = false;
}

void JobFileWatch::OnChange(bool is_write) {
  try {
    Result<JobFile> file = ReadJobFile(path_);  // the whole file is read again
    PrintLine(stdout, fmt::format("配置文件被修改: {}\n", path_));
    if (!is_write) return;
    // A file that does not parse leaves the registry untouched, so the jobs already registered
    // stay.
    if (!file) {
      PrintLine(stderr, fmt::format("{} 无法解析 corn_job 配置: {}\n", LocalStamp(), file.error()));
      return;
    }
    registry_->Reload(file->corn_job);
  } catch (const std::exception& e) {
    TLOG_ERROR("{}", Line("job file reload failed:", e.what()));
  }
}

std::unique_ptr<JobFileWatch> HotLoadCornTask(std::shared_ptr<CornTaskRegistry> registry, const std::string& path,
                                              bool file_was_read) {
  // No watch is no error for the caller: it gets nullptr and the jobs go on, without picking up
  // later changes to the file.
  if (!file_was_read) return nullptr;
  Result<std::unique_ptr<JobFileWatch>> watch = JobFileWatch::Start(std::move(registry), path);
  if (!watch) {
    TLOG_ERROR("{}", Line("job file not watched:", watch.error()));
    return nullptr;
  }
  return std::move(*watch);
}

Result<CornTaskRuntime> InitCornTask(Services& services, Scheduler& scheduler, const JobFile& jobs,
                                     const std::string& path, bool file_was_read, CornTaskLookup find) {
  CornTaskRuntime runtime;
  runtime.registry = std::make_shared<CornTaskRegistry>(scheduler, std::move(find));
  // Registration comes first, so a failure returns before the scheduler starts; the watch comes
  // last, so no reload can reach the registry while it is still being filled.
  Status registered = runtime.registry->Register(services, jobs.corn_job);
  if (!registered) return Fail(registered.error());
  scheduler.Start();
  runtime.watch = HotLoadCornTask(runtime.registry, path, file_was_read);
  return runtime;
}

}  // namespace trel
