#pragma once
// The preparation task on the build farm: koji rpmbuildbp runs the spec's
// preparation stage of a source package as a task and leaves the prepared
// tree as a .tar.gz archive among the task's results.
//
//   CreateTask -> WaitForTaskCompletion -> DownloadResult
//
// Each step first looks at the deadline of the whole exchange and fails with
// Deadline::Exceeded() once it has passed; a client run that has started runs
// to its own limit (KojiTaskTiming). Every client run logs in with the
// preparation account.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "koji/deadline.h"
#include "koji/account.h"
#include "koji/task_timing.h"

namespace trel {

struct KojiTaskClient {
  std::string base;  // build-system base address: hub at base/kojihub, files at base/kojifiles
  KojiAccount account;
  KojiTaskTiming timing;
};

// Task states the build system reports that end the wait.
inline constexpr const char* kTaskClosed = "closed";
inline constexpr const char* kTaskFailed = "failed";

// koji rpmbuildbp --task-id --quiet --nowait <tag> <package>. The task id is
// the last output line that is a decimal number (in quiet mode the client
// prints only the id; anything it writes to standard error comes after it).
// Errors: "failed to create task: <runner error>", or
// "failed to create task: no task id in the client's output".
Result<std::string> CreateTask(const Deadline& deadline, const KojiTaskClient& koji, std::string_view tag,
                               std::string_view package_path);

// koji taskinfo <id>: the text after "State: " on the first line (blanks
// trimmed) that contains "State:"; "" when no line does. A failed run:
// "failed to query task status: <runner error>".
Result<std::string> QueryTaskStatus(const Deadline& deadline, const KojiTaskClient& koji, std::string_view task_id);

// Queries the state every `interval` (the first query one interval after the
// start) until it is "closed" (success) or "failed" ("task failed: <id>"), a
// query fails (its error) or the deadline passes (Deadline::Exceeded()).
Status WaitForTaskCompletion(const Deadline& deadline, const KojiTaskClient& koji, std::string_view task_id,
                             std::chrono::nanoseconds interval);

// Checks once more that the task is closed (else "failed to query task
// status: <cause>"), then koji download-task --all <id> in `dir`. The file
// names are read from the lines that contain "Downloading ", each the text
// after its first ": ", in output order. A failed run: "failed to download
// result: <runner error>".
Result<std::vector<std::string>> DownloadResult(const Deadline& deadline, const KojiTaskClient& koji,
                                                std::string_view task_id, const std::string& dir);

}  // namespace trel
