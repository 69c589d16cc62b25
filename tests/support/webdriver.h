#pragma once
// A headless Chromium driven through WebDriver (the W3C protocol over HTTP,
// spoken to chromedriver on 127.0.0.1): Debian's chromium and
// chromium-driver, found on PATH (or TREL_CHROMIUM / TREL_CHROMEDRIVER).
// Nothing is downloaded.
//
//   std::string why;
//   auto browser = Browser::Start(why, {1400, 1000});
//   if (!browser) GTEST_SKIP() << why;
//   browser->Go("http://127.0.0.1:8080/ui/");
//   nlohmann::json n = browser->Run("return document.querySelectorAll('tr').length");
//   std::string png = browser->Screenshot();

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace trel::testing {

class Browser {
 public:
  struct Size {
    int width = 1400;
    int height = 1000;
  };
  // chromedriver and a fresh Chromium profile; nullptr with the reason when
  // either is missing or the browser does not start.
  static std::unique_ptr<Browser> Start(std::string& why_not, Size window);
  ~Browser();  // ends the session, then chromedriver's process group
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  void Go(const std::string& url);
  // Runs `script` (a function body) in the page; its return value. Throws
  // std::runtime_error with WebDriver's message on failure (an open alert
  // among them).
  nlohmann::json Run(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The text of an open alert, confirm or prompt, if one is open.
  std::optional<std::string> AlertText();
  // The window's contents as PNG bytes; the window first grows to the
  // page's height (up to `max_height`) so that the whole page shows.
  std::string Screenshot(int max_height = 3000);

  // chromedriver's own output, for a failure's message.
  std::string DriverLog() const;

 private:
  Browser() = default;
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body);

  ::trel::testing::TempDir dir_{"browser"};
  pid_t driver_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  Size window_;
};

// The program `name` on PATH, or "" (an absolute or relative path is taken
// as it is when executable).
std::string FindProgram(const std::string& name);

}  // namespace trel::testing
