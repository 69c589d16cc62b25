/*
 * Builds a small repository with known branches and serves it to a git client. MakeUpstream runs
 * Git step by step in a work tree and leaves a bare copy, and a GitHttpServer rooted one level
 * above it answers requests. Handle counts a request, runs the hook, records and checks the
 * credentials, and passes a CGI environment to RunCgi, which feeds the body to one backend process
 * and turns its output into the response. Server threads share atomic counters and a mutex-guarded
 * list of headers; the hook has no lock, so set it before requests arrive.
 */
#pragma once
// Git servers on 127.0.0.1 for the clone tests: bare repositories made with
// the real git, served over file:// or over HTTP through `git http-backend`
// (run as a CGI program behind a cpp-httplib server), optionally behind HTTP
// basic authentication.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "exec/execute.h"
#include "support/files.h"
#include "support/loopback.h"

extern char** environ;

namespace trel::testing {

// Runs git with the arguments in `dir`; throws with git's output on failure.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  // git takes -c options only in front of the subcommand, hence the insertion at the start. They
  // make the result independent of the host's configuration: commits need an identity, and
  // MakeUpstream later checks out main by that name.
  args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.org", "-c",
                             "init.defaultBranch=main", "-c", "protocol.file.allow=always"});
  CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = "git", .Args = args, .Dir = dir.string()},
                                         std::chrono::seconds(60));
  if (run.error) throw std::runtime_error("git failed: " + run.error->what() + "\n" + run.output);
  return run.output;
}

// A bare repository <root>/upstream.git with the branches
//   main:       README (1 commit)
//   feature/x:  main + patch.diff, escape -> /etc/passwd (a symbolic link) (3 commits)
//   other:      main + other.txt
inline std::filesystem::path MakeUpstream(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path work = root / "work";
  fs::create_directories(work);
  Git(work, {"init", "-q"});
  WriteFile(work / "README", "upstream\n");
  Git(work, {"add", "README"});
  Git(work, {"commit", "-q", "-m", "first"});
  Git(work, {"checkout", "-q", "-b", "feature/x"});
  WriteFile(work / "patch.diff", "--- a\n+++ b\n");
  Git(work, {"add", "patch.diff"});
  Git(work, {"commit", "-q", "-m", "patch"});
  // git commits the link as a blob holding the target's name, so the host's file is neither read
  // nor copied.
  fs::create_symlink("/etc/passwd", work / "escape");
  Git(work, {"add", "escape"});
  Git(work, {"commit", "-q", "-m", "link"});
  // Starts from main and not from the current feature/x; otherwise patch.diff and escape would be
  // on other as well.
  Git(work, {"checkout", "-q", "-b", "other", "main"});
  WriteFile(work / "other.txt", "other\n");
  Git(work, {"add", "other.txt"});
  Git(work, {"commit", "-q", "-m", "other"});
  // A bare clone copies the work tree's branches straight to refs/heads, so this must follow the
  // last commit. HEAD of the copy names other, the branch checked out at this moment, so a test
  // that wants main has to ask for it.
  Git(root, {"clone", "-q", "--bare", work.string(), "upstream.git"});
  return root / "upstream.git";
}

// A git smart-HTTP server for the bare repositories under `root`.
class GitHttpServer {
 public:
  // With a user name, every request must carry these basic credentials.
  // `host`: the loopback address it listens on.
  explicit GitHttpServer(std::filesystem::path root, std::string user = "", std::string password = "",
                         std::string host = "127.0.0.1")
      : root_(std::move(root)), user_(std::move(user)), password_(std::move(password)) {
    ::signal(SIGPIPE, SIG_IGN);  // a CGI program that stops reading must not end the test
    // The initialiser list has already set root_, user_ and password_, which the handlers read,
    // before the server is created here.
    server_.emplace(
        [this](httplib::Server& s) {
          // The smart protocol reads the list of refs with GET and negotiates the pack with POST,
          // so both methods lead to the same handler.
          const auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
          s.Get(".*", handler);
          s.Post(".*", handler);
        },
        std::move(host));
  }

  std::string Url(const std::string& path) const { return server_->Url(path); }
  int requests() const { return requests_; }
  int refused() const { return refused_; }
  int port() const { return server_->port(); }
  // The Authorization header of basic credentials.
  static std::string Basic(const std::string& user, const std::string& password) {
    return "Basic " + Base64(user + ":" + password);
  }
  static std::string Base64(const std::string& text) {
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
    // For 4 bytes of text that is 4 * ((4 + 2) / 3) + 1 = 9; the returned length is 8, and the
    // resize below cuts off the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Every Authorization header a client sent, in order.
  std::vector<std::string> authorizations() const {
    // The copy is made under the lock, so a test can look at the list while server threads still
    // append to it.
    std::lock_guard<std::mutex> lock(seen_mutex_);
    return authorizations_;
  }
  // Called at the start of every request (may block it).
  void OnRequest(std::function<void()> hook) { hook_ = std::move(hook); }

 private:

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Counted before the credential check, so requests() includes the requests that refused()
    // counts.
    ++requests_;
    // The hook runs outside the lock, so one that blocks holds up its own request but not a call
    // of authorizations().
    if (hook_) hook_();
    if (req.has_header("Authorization")) {
      std::lock_guard<std::mutex> lock(seen_mutex_);
      authorizations_.push_back(req.get_header_value("Authorization"));
    }
    // A request without the header yields an empty string here and is refused in the same way as
    // one with a wrong password.
    if (!user_.empty() && req.get_header_value("Authorization") != "Basic " + Base64(user_ + ":" + password_)) {
      ++refused_;
      res.status = 401;
      // The challenge names the scheme; without it an HTTP client does not know that basic
      // credentials are wanted.
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    // The query is cut from the raw target, since req.path has none. A target ending in
    // /info/refs?service=git-upload-pack gives service=git-upload-pack.
    const size_t q = req.target.find('?');
    const char* path = std::getenv("PATH");
    // The child gets this list as its whole environment and inherits nothing else. PATH is passed
    // on so that git can find its programs, and GIT_HTTP_EXPORT_ALL serves repositories that lack
    // the git-daemon-export-ok file.
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root_.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + (q == std::string::npos ? std::string() : req.target.substr(q + 1)),
        "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(req.body.size()),
        "REMOTE_USER=" + user_,
        "REMOTE_ADDR=127.0.0.1",
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
    };
    RunCgi(env, req.body, res);
  }

  static void RunCgi(const std::vector<std::string>& env, const std::string& input, httplib::Response& res) {
    int in[2], out[2];
    // Requests may spawn children in parallel. Close-on-exec keeps the pipe ends out of them,
    // since a stray write end would hold back end of file; the dup2 actions below give the child
    // copies on 0 and 1 without the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> envp;
    // The pointers refer to the strings in env, which must stay unchanged until the spawn has
    // returned.
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char git[] = "git";
    char backend[] = "http-backend";
    char* argv[] = {git, backend, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawnp returns an error number, and there is then no child to wait for, just the two
    // remaining pipe ends to close.
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      res.status = 500;
      return;
    }
    // Writing has its own thread because the child may produce output before it has read its whole
    // input. With one thread for both, two full pipes would leave parent and child waiting for
    // each other. Closing fd at the end is what tells the child that the body is complete.
    std::thread writer([fd = in[1], &input] {
      for (size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        // If the child stops reading, write fails with EPIPE, as the constructor has SIGPIPE
        // ignored, and the rest of the body is dropped.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    std::string output;
    char buf[65536];
    // read returns 0 once the last write end is closed. The parent has closed its own out[1]
    // above; if it had not, this loop would not end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    // The writer refers to the caller's input, so it must be finished before this function
    // returns.
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);

    size_t end = output.find("\r\n\r\n");
    size_t body = end == std::string::npos ? std::string::npos : end + 4;
    // The header block may end in CRLF or in bare LF pairs, and the earlier blank line counts, so
    // two newlines inside the body are not taken for it. For "A: 1\r\n\r\nx" end is 4 and body is
    // 8, the index of x.
    if (const size_t lf = output.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      body = lf + 2;
    }
    if (end == std::string::npos) {
      res.status = 500;
      return;
    }
    std::string content_type = "application/octet-stream";
    res.status = 200;
    size_t pos = 0;
    while (pos < end) {
      size_t eol = output.find('\n', pos);
      // With CRLF the newline of the last header line lies behind end, so the line is cut at end
      // instead.
      if (eol == std::string::npos || eol > end) eol = end;
      std::string line = output.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = eol + 1;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A CGI program reports the HTTP status as a header: from "Status: 404 Not Found" atoi reads
      // 404 and stops at the space. Without such a line the 200 from above stays.
      if (name == "Status") {
        res.status = std::atoi(value.c_str());
      } else if (name == "Content-Type") {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // The content type was held back from the other headers because set_content sets that header
    // itself.
    res.set_content(output.substr(body), content_type);
  }

  std::filesystem::path root_;
  std::string user_, password_;
  // Raised on the server's threads and read on the test's thread.
  std::atomic<int> requests_{0}, refused_{0};
  std::function<void()> hook_;
  mutable std::mutex seen_mutex_;
  std::vector<std::string> authorizations_;
  std::optional<LoopbackServer> server_;  // last: stops before the rest goes
};

}  // namespace trel::testing
