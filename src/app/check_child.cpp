#include "app/check_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <spdlog/sinks/base_sink.h>

#include "app/check_channel.h"
#include "app/isolated_preparation.h"
#include "checks/check_table.h"
#include "core/logger.h"
#include "net/http_client.h"
#include "checks/license/license_token.h"
#include "store/db.h"

// Set by a sanitizer runtime when the build has one.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace trel {
namespace {

std::map<std::string, HostedCheck, std::less<>>& HostedChecks() {
  static std::map<std::string, HostedCheck, std::less<>> checks;
  return checks;
}

// Log lines of the run go back to the service, which writes them.
class AnswerSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AnswerSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    WriteLogFrame(fd_, msg.level, msg.source, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  int fd_;
};

// Bytes of data memory (VmData) the process has now; 0 when unreadable. No
// allocation: it also runs when an allocation has just failed.
int64_t DataBytesInUse() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8192];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "VmData:");
  if (at == nullptr) return 0;
  return std::strtoll(at + 7, nullptr, 10) * 1024;
}

int64_t g_data_limit = 0;   // RLIMIT_DATA of this run
int64_t g_data_margin = 0;  // how close to it a failed allocation counts as over the limit

[[noreturn]] void OverMemory() { ::_exit(kExitOverMemory); }

// A sanitizer's allocator dies instead of failing the allocation: near the
// limit that is the memory limit too.
void OnSanitizerDeath() {
  if (g_data_limit > 0 && DataBytesInUse() + g_data_margin >= g_data_limit) OverMemory();
}

void ApplyLimits(const CheckLimits& limits) {
  if (limits.cpu_seconds > 0) {
    const auto cpu = static_cast<rlim_t>(limits.cpu_seconds);
    rlimit now{};
    ::getrlimit(RLIMIT_CPU, &now);
    const rlimit cap{std::min(cpu, now.rlim_max), std::min(cpu + 1, now.rlim_max)};
    ::setrlimit(RLIMIT_CPU, &cap);
  }
  if (limits.memory_mb > 0) {
    const int64_t allowance = std::min<int64_t>(limits.memory_mb, int64_t{1} << 30) << 20;  // at most 1 PiB
    g_data_limit = DataBytesInUse() + allowance;
    g_data_margin = std::max<int64_t>(int64_t{64} << 20, allowance / 8);
    const rlimit cap{static_cast<rlim_t>(g_data_limit), static_cast<rlim_t>(g_data_limit)};
    ::setrlimit(RLIMIT_DATA, &cap);
    std::set_new_handler(+[] { OverMemory(); });
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&OnSanitizerDeath);
  }
}

// A crash ends the process by its signal in every build (a sanitizer would
// otherwise report it and exit with a status of its own).
void DefaultSignals() {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGXCPU}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void UseLogger(int fd, const LogSettings& log) {
  auto logger = std::make_shared<spdlog::logger>("trel", std::make_shared<AnswerSink>(fd));
  logger->set_level(ParseLogLevel(log.LOG_LEVEL).value_or(spdlog::level::info));
  SetLogger(std::move(logger));
}

Services RebuildServices(const CheckRequest& request) {
  Services services;
  services.settings = request.settings;
  services.compatibility_jump = request.compatibility_jump;
  if (!request.conninfo.empty()) {
    PoolOptions pool;
    pool.max_open = 4;
    pool.max_idle = 4;
    services.db = Db::Deferred(request.conninfo, pool);
  }
  services.http = std::make_shared<HttpClient>();
  services.license_token = std::make_shared<LicenseToken>();
  services.license_token->Set(request.license_token);
  return services;
}

CheckResult Run(const CheckRequest& request, Services& services) {
  if (const auto it = HostedChecks().find(request.check); it != HostedChecks().end()) {
    return it->second(request.param, services);
  }
  for (const CheckEntry& entry : CheckEntries()) {
    if (entry.name == request.check) return RunCheck(entry, request.param, services);
  }
  TLOG_ERROR("no such check: {}", LogSafe(request.check));
  return std::nullopt;
}

}  // namespace

bool RegisterHostedCheck(std::string name, HostedCheck check) {
  return HostedChecks().emplace(std::move(name), std::move(check)).second;
}

void RunCheckChild(const CheckRequest& request, int answer_fd, int host) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != host) ::_exit(kExitNoHost);
  ::setpgid(0, 0);  // the host ends the whole group at a limit
  DefaultSignals();
  ApplyLimits(request.limits);
  if (request.hook_root.empty()) {
    ::unsetenv("TREL_HOOK_ROOT");
  } else {
    ::setenv("TREL_HOOK_ROOT", request.hook_root.c_str(), 1);
  }
  UseLogger(answer_fd, request.settings.log);
  if (!request.job.empty()) {
    const bool sent = RunPreparationJob(request, answer_fd);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(sent ? 0 : 1);
  }
  Services services = RebuildServices(request);
  const CheckResult result = Run(request, services);
  const bool sent = WriteResultFrame(answer_fd, result);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(sent ? 0 : 1);
}

}  // namespace trel
