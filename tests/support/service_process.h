#pragma once
// The service binary running as a process of its own, for tests and
// benchmarks that need several instances: a private tree (TREL_HOOK_ROOT)
// whose opt/ is shared with the other instances (one hook root, like shared
// storage), its own config.ini and job file, its own working directory (so
// its own log), standard output and error in <work>/output.
//
//   ServiceProcess a(TREL_BINARY_PATH, shared, "a", ini_text, yaml_text, {"EXTRA=1"});
//   a.Start();  ...  a.Kill9();  a.Start();   // restarted on the same tree

#include <cstdint>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trel::testing {

class ServiceProcess {
 public:
  // `binary` is the service's program; `shared`/opt becomes <root>/opt (a
  // symbolic link) of this instance.
  ServiceProcess(std::string binary, const std::filesystem::path& shared, const std::string& name, const std::string& config_ini,
                 const std::string& config_yaml, std::vector<std::string> env = {});
  ~ServiceProcess();  // SIGKILL and reaped
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Start();
  // The limit on open files (soft and hard) the next Start gives the
  // process; 0: the test's own.
  void LimitOpenFiles(uint64_t limit) { open_files_ = limit; }
  void Kill9();
  bool Running();
  // "running", or how the last run ended ("exit 1", "signal 9").
  std::string State();
  const std::filesystem::path& root() const { return root_; }
  // Standard output and error so far, and the service's log file(s).
  std::string Output() const;
  std::string Log() const;

 private:
  std::string binary_;
  std::filesystem::path root_, work_;
  std::vector<std::string> env_;
  uint64_t open_files_ = 0;
  pid_t pid_ = -1;
  std::string ended_ = "not started";
};

}  // namespace trel::testing
