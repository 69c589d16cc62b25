/*
 * Drives one build task through the koji command-line client and reads the answers out of the text
 * it prints. Each step builds its call with TaskCall, runs it through RunKoji under that step's
 * own limit, and turns the trimmed output lines into a task id, a state or file names. Nothing is
 * remembered between calls: the caller carries the id from CreateTask to the later steps. Waiting
 * and downloading both learn the state from QueryTaskStatus, so a change in its parsing affects
 * both.
 */
#include "koji/prepare_task.h"

#include <thread>

#include <fmt/format.h>

#include "koji/koji_call.h"

namespace trel {
namespace {

// The result is a view into `s`, not a copy. Text made only of blanks gives an empty view.
std::string_view Trimmed(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(begin, end - begin + 1);
}

// The output's lines, blanks trimmed at both ends.
std::vector<std::string_view> TrimmedLines(std::string_view text) {
  // These views point into `text`, so a caller must keep the run's output alive while it uses
  // them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(Trimmed(text.substr(start, end - start)));
    // Steps over the newline: "a\n\nb\n" gives "a", "" and "b", with no extra empty line after the
    // last newline.
    start = end + 1;
  }
  return lines;
}

// The empty check matters because blank output lines reach this test and must not pass as a task
// id.
bool IsDecimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

KojiCall TaskCall(const KojiTaskClient& koji, std::vector<std::string> command, std::vector<std::string> values) {
  return KojiCall{.server = koji.base + "/kojihub",
                  .account = koji.account,
                  .command = std::move(command),
                  .values = std::move(values)};
}

}  // namespace

Result<std::string> CreateTask(const Deadline& deadline, const KojiTaskClient& koji, std::string_view tag,
                               std::string_view package_path) {
  if (deadline.Passed()) return Fail(Deadline::Exceeded());
  const KojiRun run = RunKoji(TaskCall(koji, {"rpmbuildbp", "--task-id", "--quiet", "--nowait"},
                                       {std::string(tag), std::string(package_path)}),
                              koji.timing.create);
  if (run.result.error) return Fail(Wrap("failed to create task: ", *run.result.error));
  const std::vector<std::string_view> lines = TrimmedLines(run.result.output);
  // Searching from the end, the output "12", "345", "warning" gives 345.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Copied into a string because the view dies with `run` on return.
    if (IsDecimal(*it)) return std::string(*it);
  }
  return Fail(Wrap("failed to create task: ", Error("no task id in the client's output")));
}

Result<std::string> QueryTaskStatus(const Deadline& deadline, const KojiTaskClient& koji, std::string_view task_id) {
  if (deadline.Passed()) return Fail(Deadline::Exceeded());
  const KojiRun run = RunKoji(TaskCall(koji, {"taskinfo"}, {std::string(task_id)}), koji.timing.query);
  if (run.result.error) return Fail(Wrap("failed to query task status: ", *run.result.error));
  for (std::string_view line : TrimmedLines(run.result.output)) {
    if (line.find("State:") == std::string_view::npos) continue;
    // Lines arrive trimmed, so a bare "State: " has already become "State:" and this second search
    // misses it. Otherwise the state starts 7 characters on: "State: closed" gives "closed".
    const size_t at = line.find("State: ");
    // "State:" with nothing after it names no state: still running.
    return at == std::string_view::npos ? std::string() : std::string(Trimmed(line.substr(at + 7)));
  }
  return std::string();
}

Status WaitForTaskCompletion(const Deadline& deadline, const KojiTaskClient& koji, std::string_view task_id,
                             std::chrono::nanoseconds interval) {
  using Clock = Deadline::Clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(interval);
  Clock::time_point next = Clock::now() + step;
  for (;;) {
    // No query starts at or after the deadline. With a 60 s interval, a deadline 150 s away and
    // quick queries, the state is read at 60 s and 120 s; the next turn would be 180 s, so the
    // wait sleeps until 150 s and fails.
    if (next >= deadline.at()) {
      std::this_thread::sleep_until(deadline.at());
      return Fail(Deadline::Exceeded());
    }
    std::this_thread::sleep_until(next);
    Result<std::string> state = QueryTaskStatus(deadline, koji, task_id);
    // One failed query ends the whole wait; it is not tried again here.
    if (!state) return Fail(state.error());
    // Any state other than these two, the empty one included, keeps the loop going.
    if (*state == kTaskClosed) return Ok();
    if (*state == kTaskFailed) return Fail(fmt::format("task failed: {}", task_id));
    // A query that took longer than the interval is followed by the next one
    // at once, then the rhythm goes on from there.
    next = std::max(next + step, Clock::now());
  }
}

Result<std::vector<std::string>> DownloadResult(const Deadline& deadline, const KojiTaskClient& koji,
                                                std::string_view task_id, const std::string& dir) {
  if (deadline.Passed()) return Fail(Deadline::Exceeded());
  Result<std::string> state = QueryTaskStatus(deadline, koji, task_id);
  if (!state) return Fail(Wrap("failed to query task status: ", state.error()));
  // An empty state is refused here too, so files are fetched only after an explicit "closed".
  if (*state != kTaskClosed) {
    return Fail(Wrap("failed to query task status: ",
                     Error(fmt::format("task {} is not closed (state \"{}\")", task_id, *state))));
  }
  KojiCall call = TaskCall(koji, {"download-task", "--all"}, {std::string(task_id)});
  call.topurl = koji.base + "/kojifiles";
  call.dir = dir;
  const KojiRun run = RunKoji(call, koji.timing.download);
  if (run.result.error) return Fail(Wrap("failed to download result: ", *run.result.error));
  std::vector<std::string> files;
  for (std::string_view line : TrimmedLines(run.result.output)) {
    if (line.find("Downloading ") == std::string_view::npos) continue;
    const size_t colon = line.find(": ");
    // A line without ": " is skipped, and output that names no files gives an empty list, not an
    // error.
    if (colon != std::string_view::npos) files.emplace_back(line.substr(colon + 2));
  }
  return files;
}

}  // namespace trel
