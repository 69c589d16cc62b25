// The retrying client against a real HTTP server on 127.0.0.1.

#include "net/http_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <zlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/logger.h"
#include "net/answer_file.h"
#include "net/url.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using testing::TimeScale;

// A loopback server whose handler the test writes.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

HttpClient::Options FastPolicy() {
  HttpClient::Options o;
  o.attempt_timeout = 2000ms;
  o.wait_min = 10ms;
  o.wait_max = 40ms;
  return o;
}

TEST(HttpClientTest, RetriesServerErrorsAndReplaysTheBody) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> bodies;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/login", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
      }
      res.status = ++calls < 3 ? 503 : 200;
      res.set_content("ok", "text/plain");
    });
  });
  HttpClient client(FastPolicy());
  auto r = client.Do({"POST", server.Url("/login"), {{"Content-Type", "application/json"}}, R"({"a":1})"});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(bodies, (std::vector<std::string>(3, R"({"a":1})")));
}

TEST(HttpClientTest, RetryRulesByStatus) {
  struct Case {
    int status;
    int expected_calls;
    bool expect_response;
  };
  const Case cases[] = {{200, 1, true}, {404, 1, true}, {501, 1, true}, {400, 1, true},
                        {500, 4, false}, {502, 4, false}, {429, 4, false}, {503, 4, false}};
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.status = c.status;
      });
    });
    HttpClient client(FastPolicy());
    auto r = client.Do({"GET", server.Url("/x"), {}, ""});
    EXPECT_EQ(calls.load(), c.expected_calls) << "status " << c.status;
    EXPECT_EQ(r.has_value(), c.expect_response) << "status " << c.status;
    if (r) {
      EXPECT_EQ(r->status, c.status);
    } else {
      EXPECT_EQ(r.error().what(), "GET " + server.Url("/x") + " giving up after 4 attempt(s): unexpected HTTP status " +
                                      std::to_string(c.status));
    }
  }
}

TEST(HttpClientTest, RetryAfterOverridesTheBackoffUpToItsCap) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
      if (++calls == 1) {
        res.status = 429;
        res.set_header("Retry-After", "1");
      } else {
        res.status = 200;
      }
    });
  });
  HttpClient::Options policy = FastPolicy();
  policy.wait_max = 5000ms;  // room for the one second asked for
  HttpClient client(policy);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do({"GET", server.Url("/busy"), {}, ""});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_GE(took, 950ms);
}

// A service that asks for a day between attempts holds its caller no longer
// than the client's longest back-off per retry.
TEST(HttpClientTest, RetryAfterOfADayWaitsNoLongerThanTheLongestBackoff) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/user/login", [&](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.status = 503;
      res.set_header("Retry-After", "86400");
    });
  });
  HttpClient client(FastPolicy());
  auto r = client.Do({"POST", server.Url("/user/login"), {}, "{}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_NE(r.error().what().find("giving up after 4 attempt(s)"), std::string::npos) << r.error().what();
}

TEST(HttpClientTest, BackoffDoublesUpToTheCap) {
  const HttpClient::Options service;  // the service's own policy
  EXPECT_EQ(RetryWait(service, 0, 500, std::nullopt), 1000ms);
  EXPECT_EQ(RetryWait(service, 1, 500, std::nullopt), 2000ms);
  EXPECT_EQ(RetryWait(service, 2, 0, std::nullopt), 4000ms);
  EXPECT_EQ(RetryWait(service, 5, 500, std::nullopt), 10000ms);
  EXPECT_EQ(RetryWait(service, 0, 503, std::string("7")), 7000ms);
  EXPECT_EQ(RetryWait(service, 0, 503, std::string("86400")), 10000ms);  // never beyond the longest back-off
  EXPECT_EQ(RetryWait(service, 0, 429, std::string("Wed, 21 Oct 2099 07:28:00 GMT")), 10000ms);
  EXPECT_EQ(RetryWait(service, 0, 500, std::string("7")), 1000ms);  // only 429 and 503 honour it
  EXPECT_EQ(RetryWait(service, 1, 429, std::string("soon")), 2000ms);
  EXPECT_EQ(service.attempt_timeout, 30000ms);
  EXPECT_EQ(service.max_retries, 3);
}

TEST(HttpClientTest, SlowAnswerTimesOutPerAttemptAndIsRetried) {
  // The first answer is held until the client has given up on it and asked
  // again, however slowly this machine runs; the second comes at once.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable retried;
  bool second_arrived = false;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      if (++calls == 1) {
        retried.wait_for(lock, 60s, [&] { return second_arrived; });
      } else {
        second_arrived = true;
        retried.notify_all();
      }
      res.status = 200;
    });
  });
  auto policy = FastPolicy();
  policy.attempt_timeout = 300ms * TimeScale();
  HttpClient client(policy);
  auto r = client.Do({"GET", server.Url("/slow"), {}, ""});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpClientTest, TransportFailuresRetryButBadSchemeAndHeadersDoNot) {
  // Nothing listens on this port: connection refused on every attempt.
  int free_port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    free_port = ntohs(addr.sin_port);
    close(fd);
  }
  HttpClient client(FastPolicy());
  const std::string url = "http://u:hunter2@127.0.0.1:" + std::to_string(free_port) + "/x";
  ::testing::internal::CaptureStderr();
  auto refused = client.Do({"GET", url, {}, ""});
  const std::string notes = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  const std::string shown = "GET http://u:xxxxx@127.0.0.1:" + std::to_string(free_port) + "/x";
  EXPECT_EQ(refused.error().what().rfind(shown + " giving up after 4 attempt(s): ", 0), 0u) << refused.error().what();
  EXPECT_EQ(notes.find("hunter2"), std::string::npos) << notes;
  EXPECT_EQ(refused.error().what().find("hunter2"), std::string::npos);
  EXPECT_NE(notes.find("[DEBUG] " + shown), std::string::npos) << notes;
  EXPECT_NE(notes.find("retrying in 10ms (3 left)"), std::string::npos) << notes;

  ::testing::internal::CaptureStderr();
  auto scheme = client.Do({"GET", "ftp://127.0.0.1/x", {}, ""});
  const std::string scheme_notes = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().what().find("giving up"), std::string::npos) << scheme.error().what();
  EXPECT_EQ(scheme_notes.find("retrying"), std::string::npos);

  auto header = client.Do({"GET", "http://127.0.0.1:1/x", {{"X-Bad", "a\r\nInjected: 1"}}, ""});
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().what().find("invalid header"), std::string::npos);
}

TEST(HttpClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/direct", [&](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  // A proxy that does not exist: a client that used it would fail.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  HttpClient client(FastPolicy());
  auto r = client.Do({"GET", server.Url("/direct"), {}, ""});
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClientTest, UntrustedCertificateFailsWithoutRetry) {
  // A self-signed certificate made for this test: not among the system's
  // trusted authorities.
  const std::string dir = ::testing::TempDir() + "trel-tls-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " + dir + "/key.pem -out " + dir +
                         "/cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  httplib::SSLServer server((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  std::atomic<int> calls{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  HttpClient client(FastPolicy());
  auto r = client.Do({"GET", "https://127.0.0.1:" + std::to_string(port) + "/x", {}, ""});
  server.stop();
  thread.join();
  std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().find("giving up"), std::string::npos) << r.error().what();
  EXPECT_EQ(calls.load(), 0);
}

TEST(UrlTest, JoinParseAndRedact) {
  EXPECT_EQ(*JoinUrlPath("http://h:8/api/", {"user", "login"}), "http://h:8/api/user/login");
  EXPECT_EQ(*JoinUrlPath("http://h", {"/user/login"}), "http://h/user/login");
  EXPECT_EQ(*JoinUrlPath("http://h/a", {"package_result", "42"}), "http://h/a/package_result/42");
  EXPECT_EQ(*JoinUrlPath("http://h/a", {"x y?"}), "http://h/a/x%20y%3f");
  EXPECT_FALSE(JoinUrlPath("not a url", {"x"}));

  auto u = ParseUrl("https://user:pw@koji.example:8443/kojihub?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->HostWithPort(), "koji.example:8443");
  EXPECT_EQ(ParseUrl("http://koji.example/kojihub")->HostWithPort(), "koji.example");
  EXPECT_FALSE(ParseUrl(""));
  EXPECT_FALSE(ParseUrl("::nonsense"));

  EXPECT_EQ(RedactUrl("https://user:pw@h/x"), "https://user:xxxxx@h/x");
  EXPECT_EQ(RedactUrl("https://h/x"), "https://h/x");
}

TEST(UrlTest, MaskQueryValuesHidesTheNamedParametersOnly) {
  const std::vector<std::string> key = {"key"};
  const struct {
    std::string in, out;
  } cases[] = {
      {"http://h/api/v1/task/7?key=0123abcd", "http://h/api/v1/task/7?key=xxxxx"},
      {"http://h/p?a=1&key=s3&b=2#key=frag", "http://h/p?a=1&key=xxxxx&b=2#key=frag"},
      {"http://h/p?monkey=1&key=&key=2", "http://h/p?monkey=1&key=xxxxx&key=xxxxx"},
      {"http://h/p?key", "http://h/p?key"},
      {"http://h/key=1", "http://h/key=1"},
      {"not a url?key=s3", "not a url?key=xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQueryValues(c.in, key), c.out) << c.in;
  EXPECT_EQ(MaskQueryValues("http://h/p?key=s3", {}), "http://h/p?key=s3");
}

TEST(HttpClientTest, MaskedQueryKeysNeverReachNotesOrErrors) {
  int free_port = 0;
  {
    LoopbackServer probe([](httplib::Server&) {});
    free_port = std::stoi(probe.Url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto policy = FastPolicy();
  policy.max_retries = 1;
  policy.masked_query_keys = {"key"};
  HttpClient client(policy);
  ::testing::internal::CaptureStderr();
  auto r = client.Do({"GET", "http://127.0.0.1:" + std::to_string(free_port) + "/t?key=topsecret0123", {}, ""});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().what()).find("topsecret0123"), std::string::npos) << r.error().what();
  EXPECT_NE(std::string(r.error().what()).find("key=xxxxx"), std::string::npos) << r.error().what();
  EXPECT_EQ(err.find("topsecret0123"), std::string::npos) << err;
  EXPECT_NE(err.find("key=xxxxx"), std::string::npos) << err;
}

TEST(HttpClientTest, AnswerLargerThanTheCapFailsWithoutRetry) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
  });
  auto policy = FastPolicy();
  policy.max_body_bytes = 1000;
  auto capped = HttpClient(policy).Do({"GET", server.Url("/big"), {}, ""});
  ASSERT_FALSE(capped);
  EXPECT_NE(std::string(capped.error().what()).find("larger than 1000 bytes"), std::string::npos)
      << capped.error().what();
  EXPECT_EQ(calls.load(), 1);

  policy.max_body_bytes = 1 << 20;
  auto exact = HttpClient(policy).Do({"GET", server.Url("/big"), {}, ""});
  ASSERT_TRUE(exact) << exact.error().what();
  EXPECT_EQ(exact->body.size(), size_t{1} << 20);
}

// `size` bytes of `fill` as one gzip member, made here piece by piece (a
// bomb of any size costs only its compressed bytes).
std::string Gzip(size_t size, char fill) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string piece(std::min<size_t>(size, 1 << 20), fill);
  std::string out;
  char buffer[1 << 16];
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const size_t n = std::min(left, piece.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Every answer is bounded by default, counted after decompression: a plain
// answer over the limit and a small gzip bomb fail at once with the limit
// named; a gzip answer within it is read as the client always did.
TEST(HttpClientTest, AnswersAreBoundedByDefaultAfterDecompression) {
  const size_t limit = HttpClient::kDefaultMaxBodyBytes;
  const std::string bomb = Gzip(2 * limit, '\0');
  ASSERT_LT(bomb.size(), limit / 200);  // some 65 KB that expand to 64 MiB
  const std::string oversized(limit + 1, 'x');
  std::atomic<int> calls{0};
  LoopbackServer server([&](httplib::Server& s) {
    auto gzipped = [&](const std::string& body) {
      return [&calls, body](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.set_header("Content-Encoding", "gzip");
        res.set_content(body, "application/octet-stream");
      };
    };
    s.Get("/bomb", gzipped(bomb));
    s.Get("/small", gzipped(Gzip(size_t{1} << 20, 'a')));
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.set_content(oversized, "application/octet-stream");
    });
  });
  // Tens of MiB through an instrumented client take longer than the fast limit.
  HttpClient::Options policy = FastPolicy();
  policy.attempt_timeout = testing::Scaled(policy.attempt_timeout);
  HttpClient client(policy);
  const std::string expected = "answer body larger than " + std::to_string(limit) + " bytes";
  for (const char* path : {"/bomb", "/big"}) {
    calls = 0;
    Result<HttpResponse> r = client.Do({"GET", server.Url(path), {}, ""});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().what(), "GET \"" + server.Url(path) + "\": " + expected);
    EXPECT_EQ(calls.load(), 1) << path;  // not retried
  }
  Result<HttpResponse> small = client.Do({"GET", server.Url("/small"), {}, ""});
  ASSERT_TRUE(small) << small.error().what();
  EXPECT_EQ(small->body, std::string(size_t{1} << 20, 'a'));
}

// An answer written to a file: bounded by its own limit (a gzip bomb
// included), restarted on a retry, put in place only when the caller commits
// it, and never left behind as a temporary file.
TEST(HttpClientTest, AnswerToAFileIsRestartedOnRetryAndBoundedByItsOwnLimit) {
  testing::TempDir dir;
  std::atomic<int> calls{0};
  const std::string bomb = Gzip(size_t{8} << 20, 'z');
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/report", [&](const httplib::Request&, httplib::Response& res) {
      if (++calls == 1) {
        res.status = 503;
        res.set_content("busy, try again", "text/plain");
      } else {
        res.set_content("<html>report</html>", "text/html");
      }
    });
    s.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
  });
  auto policy = FastPolicy();
  policy.max_body_bytes = 10;  // the in-memory limit does not apply to a file
  policy.max_file_body_bytes = size_t{1} << 20;
  HttpClient client(policy);
  const std::string dir_path = dir.path().string();
  {
    Result<AnswerFile> file = AnswerFile::Create(dir_path);
    ASSERT_TRUE(file) << file.error().what();
    HttpRequest request{"GET", server.Url("/report"), {}, ""};
    request.answer_to = &*file;
    Result<HttpResponse> r = client.Do(request);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(calls.load(), 2);
    ASSERT_TRUE(file->Commit(dir_path + "/report.html"));
  }
  EXPECT_EQ(testing::ReadFile(dir.path() / "report.html"), "<html>report</html>");

  {
    Result<AnswerFile> file = AnswerFile::Create(dir_path);
    ASSERT_TRUE(file);
    HttpRequest request{"GET", server.Url("/bomb"), {}, ""};
    request.answer_to = &*file;
    Result<HttpResponse> r = client.Do(request);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("answer body larger than 1048576 bytes"), std::string::npos) << r.error().what();
    EXPECT_TRUE(r.error().Is(ErrorKind::kTooLarge));
    EXPECT_FALSE(file->write_failed());
    EXPECT_LE(file->size(), size_t{1} << 20);
  }
  // Only the committed report is left; a link in the way is refused.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"report.html"});
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.html");
  Result<AnswerFile> file = AnswerFile::Create(dir_path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("x"));
  EXPECT_FALSE(file->Commit(dir_path + "/link.html"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// A server that reads an upload at a pace of its own choosing, or stops
// reading it until the test lets it go.
class PacedReceiver {
 public:
  // The first `slow_bytes` are read over `slow_time`; the rest at once.
  // Reading stops after `stall_after` bytes until Release().
  PacedReceiver(uint64_t slow_bytes, std::chrono::nanoseconds slow_time, uint64_t stall_after)
      : slow_bytes_(slow_bytes), slow_time_(slow_time), stall_after_(stall_after) {}
  ~PacedReceiver() { Release(); }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void Route(httplib::Server& s) {
    s.Post("/upload", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      const auto start = std::chrono::steady_clock::now();
      uint64_t got = 0;
      reader([&](const char*, size_t n) {
        got += n;
        if (got < slow_bytes_) {
          std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    slow_time_ * (static_cast<double>(got) / slow_bytes_)));
        }
        if (got >= stall_after_) {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return released_; });
          return false;
        }
        return true;
      });
      received_ = got;
      res.set_content(std::to_string(got), "text/plain");
    });
  }
  uint64_t received() const { return received_; }

 private:
  uint64_t slow_bytes_;
  std::chrono::nanoseconds slow_time_;
  uint64_t stall_after_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<uint64_t> received_{0};
};

// A body streamed from disk is bound by its progress, not by the time per
// attempt: an upload that keeps moving for many times attempt_timeout gets
// its answer, one that stops moving fails once low_speed_time passes.
TEST(HttpClientTest, StreamedUploadIsBoundByItsProgressNotByItsTotalTime) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "big.rpm").string();
  const uint64_t size = uint64_t{40} << 20;  // beyond what loopback buffers hold
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  auto policy = FastPolicy();
  policy.max_retries = 0;
  policy.attempt_timeout = 300ms * TimeScale();
  policy.low_speed_time = 1000ms * TimeScale();
  policy.low_speed_limit = 1;
  HttpClient client(policy);
  HttpRequest request{"POST", "", {{"Content-Type", "application/octet-stream"}}, ""};
  request.stream = {BodyPiece::File(file)};

  // Slow: the first 16 MiB take 6 attempt limits; the last 24 MiB, more than
  // the buffers between client and server hold, are read at once, so the
  // client's last byte goes out only once the slow part is over.
  {
    PacedReceiver pace(uint64_t{16} << 20, policy.attempt_timeout * 6, UINT64_MAX);
    LoopbackServer server([&](httplib::Server& s) { pace.Route(s); });
    request.url = server.Url("/upload");
    const auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> r = client.Do(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(size));
    EXPECT_GT(took, policy.attempt_timeout * 4);
  }
  // Stalled: the server stops reading after 1 MiB.
  {
    PacedReceiver pace(0, 0ns, uint64_t{1} << 20);
    LoopbackServer server([&](httplib::Server& s) { pace.Route(s); });
    request.url = server.Url("/upload");
    Result<HttpResponse> r = client.Do(request);
    pace.Release();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("transfer too slow: 0 byte(s) moved in " + FormatDuration(policy.low_speed_time) +
                                    " (at least " + std::to_string(policy.low_speed_time.count() / 1000) + " needed)"),
              std::string::npos)
        << r.error().what();
  }
  // Sent whole, the body's answer must come within the limit per attempt.
  {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    LoopbackServer server([&](httplib::Server& s) {
      s.Post("/upload", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        reader([](const char*, size_t) { return true; });
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return done; });
        res.set_content("late", "text/plain");
      });
    });
    request.url = server.Url("/upload");
    Result<HttpResponse> r = client.Do(request);
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("answer within " + FormatDuration(policy.attempt_timeout) +
                                    " after the body was sent"),
              std::string::npos)
        << r.error().what();
  }
  // A call with its body in memory keeps the limit per attempt.
  {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    LoopbackServer server([&](httplib::Server& s) {
      s.Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return done; });
        res.set_content("late", "text/plain");
      });
    });
    Result<HttpResponse> r = client.Do({"POST", server.Url("/upload"), {}, "small"});
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("Operation timed out"), std::string::npos) << r.error().what();
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().what();
  }
}

}  // namespace
}  // namespace trel
