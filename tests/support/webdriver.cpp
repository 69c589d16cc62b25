/*
 * Starts a chromedriver process, opens one headless Chromium session through it and turns each
 * browser action into an HTTP request to that driver. Start looks up both programs, spawns the
 * driver, polls until it reports ready and then asks for a session, whose id goes into the path of
 * the later commands. Those commands pass through Call, which unwraps the answer's "value" or
 * throws std::runtime_error. The temporary directory holds the driver's log and the browser's
 * profile, so it has to outlive both processes.
 */
#include "support/webdriver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "support/free_port.h"
#include "support/wait_for.h"

extern char** environ;

namespace trel::testing {
namespace {

// A non-empty setting decides alone: if it names nothing executable the result is "", without
// falling back to `names`. An empty setting counts as unset.
std::string FromEnvOrPath(const char* setting, std::initializer_list<const char*> names) {
  if (const char* set = std::getenv(setting); set && *set) return FindProgram(set);
  for (const char* name : names) {
    if (std::string found = FindProgram(name); !found.empty()) return found;
  }
  return "";
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  // An empty entry stands for the current directory: with PATH "/usr/bin::/opt", "x" is tried as
  // /usr/bin/x, ./x and /opt/x, and the first executable one wins.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::unique_ptr<Browser> Browser::Start(std::string& why_not, Size window) {
  const std::string chromium = FromEnvOrPath("TREL_CHROMIUM", {"chromium", "chromium-browser", "google-chrome"});
  const std::string driver = FromEnvOrPath("TREL_CHROMEDRIVER", {"chromedriver"});
  if (chromium.empty() || driver.empty()) {
    why_not = "no chromium and chromedriver on PATH (scripts/deps.sh installs chromium and chromium-driver)";
    return nullptr;
  }
  // From here each early return destroys `b`, and the destructor ends only what was started by
  // then, judging by driver_ and session_. The constructor is private, hence no make_unique.
  std::unique_ptr<Browser> b(new Browser());
  b->window_ = window;
  const int port = FreePort();

  // chromedriver in a process group of its own, which the browser joins, so
  // that both end together.
  const std::string log = (b->dir_.path() / "chromedriver.log").string();
  const std::vector<std::string> argv_text = {driver, "--port=" + std::to_string(port), "--allowed-ips=127.0.0.1"};
  // The pointers lead into argv_text, which must stay unchanged until posix_spawn returns; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the opening of descriptor 1, so that stderr joins stdout in the log that DriverLog
  // reads.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, which lets the destructor signal
  // the group as -driver_. It takes effect only with the flag set below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int spawned = posix_spawn(&b->driver_, driver.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself. The pid is not to be relied on after a failure,
  // so driver_ goes back to -1 and the destructor signals nobody.
  if (spawned != 0) {
    b->driver_ = -1;
    why_not = "cannot start " + driver + ": " + std::strerror(spawned);
    return nullptr;
  }

  b->client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  b->client_->set_connection_timeout(5);
  b->client_->set_read_timeout(static_cast<time_t>(60 * TimeScale()));
  const bool ready = WaitFor(
      [&] {
        auto res = b->client_->Get("/status");
        if (!res || res->status != 200) return false;
        // With exceptions turned off, a body that is not JSON gives a discarded value; is_object()
        // is then false and polling goes on.
        const auto body = nlohmann::json::parse(res->body, nullptr, false);
        return body.is_object() && body["value"].value("ready", false);
      },
      std::chrono::milliseconds(20000), std::chrono::milliseconds(100));
  if (!ready) {
    why_not = "chromedriver did not answer on port " + std::to_string(port) + ": " + b->DriverLog();
    return nullptr;
  }

  nlohmann::json args = {"--headless",
                         "--disable-gpu",
                         "--disable-quic",
                         "--no-first-run",
                         "--disable-background-networking",
                         "--disable-component-update",
                         "--disable-sync",
                         "--disable-dev-shm-usage",
                         "--hide-scrollbars",
                         "--user-data-dir=" + (b->dir_.path() / "profile").string(),
                         "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height)};
  // Chromium's sandbox cannot start as root; users of the page are not root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "chrome"},
          // An alert stays open for the test to see, instead of being
          // dismissed by the next command.
          {"unhandledPromptBehavior", "ignore"},
          {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
  try {
    const nlohmann::json value = b->Call("POST", "/session", capabilities);
    // Set only on success, so after a failed start the destructor sends no DELETE and just ends
    // the driver's group.
    b->session_ = value.at("sessionId").get<std::string>();
  } catch (const std::exception& e) {
    why_not = std::string("chromium did not start: ") + e.what();
    return nullptr;
  }
  return b;
}

// Runs before dir_ is removed, since members are destroyed after this body; the profile and log
// thus stay in place while the processes are being ended.
Browser::~Browser() {
  if (!session_.empty()) {
    try {
      Call("DELETE", "/session/" + session_, nullptr);
    } catch (const std::exception&) {
      // The group's end below takes the browser with it.
    }
  }
  // The guard matters for kill: a driver_ of 0 would signal the test's own group, and -1 would
  // turn into process 1.
  if (driver_ > 0) {
    const pid_t group = driver_;  // chromedriver leads its own group
    ::kill(-group, SIGTERM);
    bool reaped = false;
    // Up to 50 tries 100 ms apart give the driver about 5 seconds to leave after SIGTERM. WNOHANG
    // makes waitpid return 0 while it still runs.
    for (int i = 0; i < 50 && !reaped; ++i) {
      reaped = ::waitpid(group, nullptr, WNOHANG) == group;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-group, SIGKILL);  // whatever of the group is left
    // Collects the driver killed just above, so that no zombie stays behind; skipped when the loop
    // already reaped it.
    if (!reaped) ::waitpid(group, nullptr, 0);
    driver_ = -1;
  }
}

// `body` is sent only with POST; GET and DELETE callers pass nullptr. An answer without "value"
// yields null.
nlohmann::json Browser::Call(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Result res = method == "GET"      ? client_->Get(path.c_str())
                        : method == "DELETE" ? client_->Delete(path.c_str())
                                             : client_->Post(path.c_str(), body.dump(), "application/json");
  if (!res) throw std::runtime_error(method + " " + path + ": no answer from chromedriver");
  const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(res->status) + " " + res->body);
  }
  const nlohmann::json value = answer.value("value", nlohmann::json());
  if (res->status != 200) {
    // WebDriver's error code comes first in this text, and AlertText searches the exception's
    // message for it, so it must stay in there.
    std::string error = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : res->body;
    throw std::runtime_error(method + " " + path + ": " + error.substr(0, 2000));
  }
  return value;
}

void Browser::Go(const std::string& url) { Call("POST", "/session/" + session_ + "/url", {{"url", url}}); }

nlohmann::json Browser::Run(const std::string& script, const nlohmann::json& args) {
  return Call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

// Only the "no such alert" error becomes nullopt; other failures are rethrown. An open alert whose
// text is not a string gives "".
std::optional<std::string> Browser::AlertText() {
  try {
    const nlohmann::json text = Call("GET", "/session/" + session_ + "/alert/text", nullptr);
    return text.is_string() ? text.get<std::string>() : std::string();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("no such alert") != std::string::npos) return std::nullopt;
    throw;
  }
}

std::string Browser::Screenshot(int max_height) {
  // The window's height holds the browser's own frame besides the page.
  const nlohmann::json sizes =
      Run("return [document.documentElement.scrollHeight, window.outerHeight - window.innerHeight];");
  const int page = sizes.at(0).get<int>() + std::max(0, sizes.at(1).get<int>());
  // With a window height of 1000 and the default limit of 3000, a needed height of 600 gives 1000,
  // 1800 gives 1800 and 5000 is cut to 3000.
  const int wanted = std::min(max_height, std::max(window_.height, page));
  Call("POST", "/session/" + session_ + "/window/rect", {{"width", window_.width}, {"height", wanted}});
  const nlohmann::json png = Call("GET", "/session/" + session_ + "/screenshot", nullptr);
  // Back to the size given to Start, so that later scripts see the usual layout.
  Call("POST", "/session/" + session_ + "/window/rect", {{"width", window_.width}, {"height", window_.height}});
  Result<std::string> image = DecodeBase64(png.get<std::string>());
  if (!image) throw std::runtime_error("screenshot: " + image.error().what());
  return *image;
}

std::string Browser::DriverLog() const {
  std::ifstream in(dir_.path() / "chromedriver.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // Keeps the last 4000 bytes, where the latest output is; a log that cannot be opened gives "".
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

}  // namespace trel::testing
