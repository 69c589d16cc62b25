#pragma once
// The stand-in koji client (tests/fakes/koji) from a test's side: a private
// answer directory, the stand-in first on PATH, the host configuration it
// reads (etc/koji.conf: the stock client's packaged file, an empty [koji]
// section), and the calls it recorded. A test fails when a call of it had the
// password on its command line or in its environment.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"

namespace trel::testing {

class FakeKoji {
 public:
  FakeKoji() {
    static std::atomic<int> counter{0};
    const std::string fakes = TREL_FAKES_DIR;
    const char* path = std::getenv("PATH");
    const std::string old = path ? path : "";
    if (old.find(fakes) == std::string::npos) ::setenv("PATH", (fakes + ":" + old).c_str(), 1);
    dir_ = std::filesystem::temp_directory_path() /
           ("fake-koji-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("FAKE_KOJI_DIR", dir_.c_str(), 1);
    HostConfig(kStockHostConfig);
  }
  ~FakeKoji() {
    const std::string leaks = ReadFile(dir_ / "leaks");
    if (!leaks.empty()) ADD_FAILURE() << "a koji call leaked its password:\n" << leaks;
    ::unsetenv("FAKE_KOJI_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeKoji(const FakeKoji&) = delete;
  FakeKoji& operator=(const FakeKoji&) = delete;

  // Writes an answer file, e.g. Answer("taskinfo.2.out", "State: closed\n").
  void Answer(const std::string& name, const std::string& text) const { WriteFile(dir_ / name, text); }
  // The account the stand-in's hub accepts (kept in files, so that the
  // password is nowhere in the stand-in's environment).
  void Account(const std::string& user, const std::string& password) const {
    WriteFile(dir_ / "account" / "user", user);
    WriteFile(dir_ / "account" / "password", password);
  }
  // The host's /etc/koji.conf as the stand-in reads it.
  void HostConfig(const std::string& text) const { WriteFile(dir_ / "etc" / "koji.conf", text); }
  void RequireLogin(const std::string& command) const {
    WriteFile(dir_ / "login-required", ReadFile(dir_ / "login-required") + command + "\n");
  }
  // A file that download-task "downloads".
  void Download(const std::string& name, const std::string& bytes) const {
    WriteFile(dir_ / "download-task.files" / name, bytes);
  }

  // Every recorded call: its arguments as the client got them (the value of
  // --password shown as ******), then "login: <user or none>".
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls(1);
    const std::string text = ReadFile(dir_ / "calls");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line == "==") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
      start = end + 1;
    }
    calls.pop_back();
    return calls;
  }
  // The calls of one subcommand, in order.
  std::vector<std::vector<std::string>> CallsOf(const std::string& command) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : Calls()) {
      for (const std::string& a : call) {
        if (a == command) {
          out.push_back(call);
          break;
        }
        if (a == "--") break;
      }
    }
    return out;
  }

  const std::filesystem::path& dir() const { return dir_; }

  // What the koji package installs as /etc/koji.conf: the profile's section,
  // every setting commented out.
  static constexpr const char* kStockHostConfig =
      "[koji]\n\n;configuration for koji cli tool\n\n;url of XMLRPC server\n"
      ";server = http://hub.example.com/kojihub\n\n;url of web interface\n;weburl = http://www.example.com/koji\n";

 private:
  std::filesystem::path dir_;
};

}  // namespace trel::testing
