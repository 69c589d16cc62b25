#include "exec/child_records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "core/logger.h"
#include "exec/command_text.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

const std::string& BootId() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    return text;
  }();
  return id;
}

// The directory of this process's records, made on first use; set once by
// RecordChildrenIn and then only read (a leaked string: threads may record
// while the process ends).
std::atomic<const std::string*> g_own_dir{nullptr};
std::once_flag g_made_own;
bool g_own_ready = false;

std::string OwnDirName() { return fmt::format("{}.{}.{}", BootId(), ::getpid(), ProcessStartTicks(::getpid())); }

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "<a>.<b>" -> a, b (the last dot splits: a boot id has none, but keep it simple and strict).
std::optional<std::pair<pid_t, unsigned long long>> IdAndStart(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto id = Number<pid_t>(name.substr(0, dot));
  auto start = Number<unsigned long long>(name.substr(dot + 1));
  if (!id || !start || *id <= 1) return std::nullopt;
  return std::make_pair(*id, *start);
}

// Ends one recorded group of a dead instance; true when a group was killed.
bool EndGroup(pid_t group, unsigned long long leader_start) {
  const unsigned long long now = ProcessStartTicks(group);
  // The id names a later process: the group died with its leader (an id in
  // use as a group id is never given to a new process).
  if (now != 0 && now != leader_start) return false;
  // The leader itself, or (leader gone) members it left in its group.
  return ::kill(-group, SIGKILL) == 0;
}

}  // namespace

unsigned long long ProcessStartTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return 0;
  const size_t comm_end = text.rfind(')');  // the name may hold blanks and parentheses
  if (comm_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(comm_end + 1));
  std::string field;
  // Fields after the name start with the third (state); the start time is the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  return Number<unsigned long long>(field).value_or(0);
}

Status RecordChildrenIn(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0700);
  const std::string* own = new std::string(dir + "/" + OwnDirName());
  g_own_dir.store(own, std::memory_order_release);
  return Ok();
}

ChildRecord::ChildRecord(pid_t group) {
  const std::string* own = g_own_dir.load(std::memory_order_acquire);
  if (own == nullptr) return;
  std::call_once(g_made_own, [&] {
    g_own_ready = ::mkdir(own->c_str(), 0700) == 0 || errno == EEXIST;
    if (!g_own_ready) TLOG_WARN("child processes are not recorded: mkdir {}: {}", LogSafe(*own), ErrnoText(errno));
  });
  if (!g_own_ready) return;
  std::string path = fmt::format("{}/{}.{}", *own, group, ProcessStartTicks(group));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  path_ = std::move(path);
}

ChildRecord::~ChildRecord() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

EndedChildren EndChildrenOfDeadInstances(const std::string& dir) {
  EndedChildren ended;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t first_dot = name.find('.');
    if (first_dot == std::string::npos) continue;
    const std::string boot = name.substr(0, first_dot);
    const auto instance = IdAndStart(std::string_view(name).substr(first_dot + 1));
    if (!instance) continue;
    const bool this_boot = boot == BootId();
    if (this_boot && ProcessStartTicks(instance->first) == instance->second) continue;  // still running
    std::error_code inner;
    for (fs::directory_iterator r(it->path(), inner), rend; !inner && r != rend; r.increment(inner)) {
      const auto group = IdAndStart(r->path().filename().string());
      if (this_boot && group && EndGroup(group->first, group->second)) ++ended.groups;
    }
    fs::remove_all(it->path(), inner);
    ++ended.instances;
  }
  return ended;
}

}  // namespace trel
