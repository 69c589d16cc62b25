#pragma once
// Helpers shared by the sensitive-word tests: compiled pattern lists, files
// written byte for byte, and a scope in which the test thread reads files as
// an unprivileged user (so "permission denied" can be tested as root too).

#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace trel::testing {

inline std::vector<std::shared_ptr<const RE2>> CompilePatterns(const std::vector<std::string>& sources) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::shared_ptr<const RE2>> out;
  for (const std::string& s : sources) out.push_back(std::make_shared<const RE2>(s, options));
  return out;
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Within this scope the calling thread opens files as user and group 65534
// (file-system identity only; the rest of the process is untouched).
class AsNobody {
 public:
  AsNobody() : uid_(::setfsuid(65534)), gid_(::setfsgid(65534)) {}
  ~AsNobody() {
    ::setfsgid(gid_);
    ::setfsuid(uid_);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  int uid_;
  int gid_;
};

}  // namespace trel::testing
