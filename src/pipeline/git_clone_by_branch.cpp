/*
 * Clones the branch a hook task row names and records the outcome in the row statuses.
 * CloneRepositoryByBranch is the thread's entry and catches what CloneAndRecord throws.
 * CloneAndRecord settles the target directory first, claims it in a process-wide set, then picks
 * address and account, checks the address and clones. The set sits behind a mutex and is shared by
 * the clone threads; a Claim object ties an entry in it to a scope.
 */
#include "pipeline/git_clone_by_branch.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/logger.h"
#include "net/url.h"
#include "pipeline/git_clone.h"
#include "pipeline/git_clone_target.h"
#include "store/hook_task.h"

namespace trel {
namespace {

// Targets being cloned now. Two targets clash when they are the same or one
// lies inside the other (emptying "a" would pull "a/b" away under its clone).
class CloneTargets {
 public:
  bool TryClaim(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& busy : busy_) {
      // Both directions are tested: with "h/a" busy, "h/a/b" is refused, and the reverse too.
      // "h/ab" passes, because the character after "h/a" is 'b' and not a slash.
      if (Inside(target, busy) || Inside(busy, target)) return false;
    }
    // Test and insert share one lock; taken apart, two threads could both find the target free.
    busy_.insert(target);
    return true;
  }
  void Release(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_.erase(target);
  }

 private:
  static bool Inside(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
  }
  std::mutex mutex_;
  std::set<std::string> busy_;
};

CloneTargets& Targets() {
  // A function-local static is built once, even when several threads come here first.
  static CloneTargets targets;
  return targets;
}

class Claim {
 public:
  explicit Claim(std::string target) : target_(std::move(target)), held_(Targets().TryClaim(target_)) {}
  ~Claim() {
    // Only a claim that was granted releases. A refused one would otherwise erase the entry of the
    // clone still running.
    if (held_) Targets().Release(target_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool held() const { return held_; }

 private:
  // Must stay declared before held_: members are initialised in this order, and held_ is computed
  // from target_.
  std::string target_;
  bool held_;
};

CloneLimits CloneLimitsOf(const GitSettings& git) {
  return CloneLimits{.total = std::chrono::seconds(git.CLONE_MAX_SECONDS),
                     .low_speed_bytes_per_second = git.CLONE_LOW_SPEED_BYTES,
                     .low_speed_time = std::chrono::seconds(git.CLONE_LOW_SPEED_SECONDS)};
}

// Clones and reports; a result only through the statuses.
void CloneAndRecord(Services& services, const HookTaskList& row) {
  Result<std::string> target = CloneTargetDir(row.XflowId, row.Branch);
  if (!target) {
    TLOG_ERROR("CloneRepositoryByBranch err, reason: {}", LogSafe(target.error().what()));
    (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusFailed, row.SrpmName);
    return;
  }
  // Held until the function returns, so the status is written before another clone of this target
  // can start.
  const Claim claim(*target);
  if (!claim.held()) {
    TLOG_INFO("{} 正在克隆，本次跳过", LogSafe(*target));
    return;
  }
  // The address tested below is the one handed to the clone, after any mirror host has been put
  // in, not the row's own text.
  const GitSource source = GitSourceFor(services.settings.git, row.GerritInfo);
  if (!IsRemoteGitAddress(source.address)) {
    TLOG_ERROR("CloneRepositoryByBranch err, reason: 仓库地址 {} 不是 HTTP(S) 或 SSH 地址", LogSafe(RedactUrl(source.address)));
    (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusFailed, row.SrpmName);
    return;
  }
  Status cloned =
      CloneRepository(source.address, *target, row.Branch, source.user, source.password, CloneLimitsOf(services.settings.git));
  if (!cloned) {
    (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusFailed, row.SrpmName);
    return;
  }
  (void)UpdateStatusByXflowIdAndBranch(*services.db, row.XflowId, kStatusReady, row.Branch);
}

}  // namespace

bool IsRemoteGitAddress(const std::string& address) {
  std::string lower;
  for (char c : address.substr(0, std::min<size_t>(address.size(), 8))) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const char* scheme : {"http://", "https://", "ssh://"}) {
    if (lower.starts_with(scheme)) return address.size() > std::string_view(scheme).size();
  }
  // user@host:path, with no slash before the colon (else it is a path).
  const size_t at = address.find('@');
  const size_t colon = address.find(':');
  const size_t slash = address.find('/');
  // "git@host:team/x" has '@' at 3, the colon at 8 and the slash at 13, so it passes. "./a@b:c"
  // has its slash at 1, before the colon, and is a path; "git@:x" has no host.
  return at != std::string::npos && at > 0 && colon != std::string::npos && colon > at + 1 &&
         (slash == std::string::npos || slash > colon) && colon + 1 < address.size();
}

// The row is taken by value, so the run works on its own copy; services is a reference and must
// outlive the run.
void CloneRepositoryByBranch(Services& services, HookTaskList row) {
  try {
    CloneAndRecord(services, row);
  } catch (const std::exception& e) {
    // A thread of its own: nothing may escape it.
    TLOG_ERROR("CloneRepositoryByBranch err, reason: {}", LogSafe(e.what()));
    (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusFailed, row.SrpmName);
  }
}

}  // namespace trel
