/*
 * Runs the service binary as a child process on a directory tree prepared by the constructor.
 * Starting forks and executes it, and the pid stays set until either Running or Kill9 reaps the
 * child and records how it ended. Configuration, output and logs live in the tree, so they survive
 * a restart.
 */
#include "support/service_process.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trel::testing {
namespace fs = std::filesystem;

namespace {
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

ServiceProcess::ServiceProcess(std::string binary, const fs::path& shared, const std::string& name, const std::string& config_ini,
                               const std::string& config_yaml, std::vector<std::string> env)
    : binary_(std::move(binary)), root_(shared / ("instance-" + name)), work_(root_ / "work"), env_(std::move(env)) {
  fs::create_directories(shared / "opt");
  fs::create_directories(root_ / "etc/quen-vardo/trel-hook");
  fs::create_directories(work_);
  std::error_code ec;
  // The error code lets an existing link stand when an instance of the same name is set up again.
  fs::create_directory_symlink(shared / "opt", root_ / "opt", ec);
  std::ofstream(root_ / "etc/quen-vardo/trel-hook/config.ini") << config_ini;
  std::ofstream(root_ / "etc/quen-vardo/trel-hook/config.yaml") << config_yaml;
  env_.push_back("TREL_HOOK_ROOT=" + root_.string());
}

ServiceProcess::~ServiceProcess() { Kill9(); }

void ServiceProcess::Start() {
  // Besides guarding against a second child, this reaps one that has already ended.
  if (Running()) return;
  const std::string out = (work_ / "output").string();
  std::vector<std::string> env = env_;
  const std::string binary = binary_;
  const uint64_t open_files = open_files_;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Appending keeps the output of earlier runs when the service is restarted.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The exit codes tell the failed step: 98 for the output file or working directory, 96 for the
    // file limit, 97 for the exec. State then shows, say, "exit 97".
    if (fd < 0) ::_exit(98);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(work_.c_str()) != 0) ::_exit(98);
    if (open_files > 0) {
      const struct rlimit files {open_files, open_files};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(96);
    }
    // putenv replaces earlier values, so TREL_HOOK_ROOT, appended last, wins over one passed in
    // `env`.
    for (std::string& e : env) ::putenv(e.data());
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(97);
  }
}

void ServiceProcess::Kill9() {
  // The guard matters because kill with -1 would signal every process the user may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ended_ = "killed";
}

namespace {
std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "ended";
}
}  // namespace

std::string ServiceProcess::State() { return Running() ? "running" : ended_; }

bool ServiceProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child lives, and its pid just once, after it ended.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    ended_ = HowItEnded(status);
    return false;
  }
  return true;
}

std::string ServiceProcess::Output() const { return Slurp(work_ / "output"); }

std::string ServiceProcess::Log() const {
  std::string all;
  std::error_code ec;
  // A missing log directory sets ec and yields no entries, so the result is empty.
  for (const auto& e : fs::directory_iterator(work_ / "logs/hook", ec)) {
    if (e.is_regular_file()) all += Slurp(e.path());
  }
  return all;
}

}  // namespace trel::testing
