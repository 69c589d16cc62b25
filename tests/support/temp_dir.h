#pragma once
// A private temporary directory for one test, removed with everything in it
// when the object goes.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace trel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& label = "t") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("trel_" + label + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& part) const { return path_ / part; }

 private:
  std::filesystem::path path_;
};

}  // namespace trel::testing
