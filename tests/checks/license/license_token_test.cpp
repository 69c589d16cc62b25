// The licence-service login against a real HTTP server on 127.0.0.1.

#include "checks/license/license_token.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/log_capture.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using trel::testing::LogCapture;
using trel::testing::LoopbackServer;
using trel::testing::SilentPort;

// Checks which token a login yields for good, bad and absent answers, and what is written to the
// log and to standard output on the way. A test sets the answer of LoginService, or picks a port
// that stays silent, and then calls the login with a client whose short timeouts and waits keep
// the retries quick. The service notes the last request it got, so both directions of the exchange
// can be compared. Its handler runs on the server's side while the test goes on, which is why the
// answer and the notes share one mutex.
HttpClient::Options ShortRetries() {
  HttpClient::Options o;
  o.attempt_timeout = 300ms;
  o.wait_min = 10ms;
  o.wait_max = 20ms;
  o.note_on_stderr = false;
  return o;
}

HookSettings Account(const std::string& address) {
  HookSettings hook;
  hook.LICENSE_ADDRESS = address;
  hook.LICENSE_USERNAME = "scanner";
  hook.LICENSE_PASSWORD = "p<a>ss&word";
  return hook;
}

// A login service whose answer the test sets.
struct LoginService {
  std::mutex mu;
  int status = 200;
  std::string answer;
  std::string last_body, last_type, last_path;
  std::atomic<int> calls{0};
  // Declared last so that it is destroyed first: the handler uses the mutex and the strings above.
  // The route matches any path, so last_path shows what the client really built.
  LoopbackServer server{[this](httplib::Server& s) {
    s.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++calls;
      last_body = req.body;
      last_path = req.path;
      last_type = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(answer, "application/json");
    });
  }};
  void Answer(int s, std::string a) {
    std::lock_guard lock(mu);
    status = s;
    answer = std::move(a);
  }
};

TEST(GetLicenseTokenTest, SuccessfulLoginGivesTheNewToken) {
  LoginService svc;
  svc.Answer(200, R"({"code":0,"data":{"access_token":"tok-new","refresh_token":"r"},"msg":"ok"})");
  HttpClient http(ShortRetries());
  // The address ends in a slash, yet the path expected below is /api/user/login, with no doubled
  // slash.
  EXPECT_EQ(GetLicenseToken(Account(svc.server.Url("/api/")), http, "tok-old"), "tok-new");
  std::lock_guard lock(svc.mu);
  EXPECT_EQ(svc.last_path, "/api/user/login");
  EXPECT_EQ(svc.last_type, "application/json");
  EXPECT_EQ(svc.last_body, R"({"password":"p\u003ca\u003ess\u0026word","username_or_phone":"scanner"})");
}

TEST(GetLicenseTokenTest, EveryFailureKeepsTheCurrentToken) {
  LoginService svc;
  HttpClient http(ShortRetries());
  struct Case {
    int status;
    std::string answer;
    const char* logged;  // nullptr: nothing logged
  };
  // A refusal with a non-zero code logs the service's msg; the other rows must stay silent. The
  // 401 row carries a well-formed token, so the status alone has to reject it. The later rows
  // break the types: code as a string, token as a number, code as a fraction.
  const Case cases[] = {
      {200, R"({"code":1001,"msg":"密码错误"})", "Get License Token failed, reason: 密码错误"},
      {401, R"({"code":0,"data":{"access_token":"x"}})", nullptr},
      {200, "not json", nullptr},
      {200, R"({"code":"0","data":{"access_token":"x"}})", nullptr},
      {200, R"({"code":0,"data":{"access_token":7}})", nullptr},
      {200, R"({"code":0.5})", nullptr},
  };
  for (const Case& c : cases) {
    svc.Answer(c.status, c.answer);
    LogCapture log;
    EXPECT_EQ(GetLicenseToken(Account(svc.server.Url()), http, "tok-old"), "tok-old") << c.answer;
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << c.answer;
    }
  }
  // An empty token is taken as it comes.
  svc.Answer(200, R"({"code":0,"data":{"access_token":""}})");
  EXPECT_EQ(GetLicenseToken(Account(svc.server.Url()), http, "tok-old"), "");
}

TEST(GetLicenseTokenTest, ServiceThatNeverAnswersGivesUpAfterTheRetries) {
  SilentPort silent;
  HttpClient http(ShortRetries());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetLicenseToken(Account(silent.Url()), http, ""), "");
  // Four attempts of 300 ms and three waits of at most 20 ms come to about 1.26 s, so 3 s leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(log.Contains("License login request err:POST " + silent.Url("/user/login") +
                           " giving up after 4 attempt(s): "))
      << log.text();
  EXPECT_EQ(log.text().find("p<a>ss&word"), std::string::npos);
}

TEST(RefreshLicenseTokenTest, ReplacesTheTokenAndPrintsItMasked) {
  LoginService svc;
  svc.Answer(200, R"({"code":0,"data":{"access_token":"secret-token-123"}})");
  HttpClient http(ShortRetries());
  LicenseToken token;
  token.Set("old");
  ::testing::internal::CaptureStdout();
  RefreshLicenseToken(Account(svc.server.Url()), http, token);
  // This also ends the capture, which must happen before the next CaptureStdout, as only one can
  // be active. The token has 16 characters, the length the masked line reports.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(token.Get(), "secret-token-123");
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_NE(printed.find("RefreshLicenseToken licenseToken: ****** (16 characters, sha256 "), std::string::npos)
      << printed;

  svc.Answer(500, "");
  ::testing::internal::CaptureStdout();
  RefreshLicenseToken(Account(svc.server.Url()), http, token);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(token.Get(), "secret-token-123");  // kept on failure
}

}  // namespace
}  // namespace trel
