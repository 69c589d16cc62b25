// The server frame over real HTTP: CORS, 404, the envelope, the access log
// and recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "api/middleware.h"
#include "api/response.h"
#include "api_server.h"
#include "support/exit_probe.h"

namespace trel {

// Forwards to AddGetRoute so that a test can install a handler of its own, such as one that
// throws. It stands outside the unnamed namespace, which gives the type a name other files can
// refer to.
struct HttpServerTestAccess {
  static void AddGet(HttpServer& server, const std::string& path,
                     std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    server.AddGetRoute(path, std::move(handler));
  }
};

namespace {

using testing::ApiServerTest;
using testing::kAllowedOrigin;

// The headers expected whatever the origin. Access-Control-Allow-Origin is left out because it
// depends on the request, so the tests check it separately.
const std::pair<const char*, const char*> kFixedCorsHeaders[] = {
    {"Access-Control-Allow-Methods", "POST, GET, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, cb, withcredentials, Content-Length, Access-Token, Authorization"},
    {"Access-Control-Expose-Headers", "Access-Control-Allow-Headers, Token"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Max-Age", "86400"},
};

void ExpectFixedCorsHeaders(const httplib::Response& res) {
  for (const auto& [key, value] : kFixedCorsHeaders) {
    // The count catches a header that was added twice, which reading the value alone would not
    // reveal.
    EXPECT_EQ(res.get_header_value_count(key), 1u) << key;
    EXPECT_EQ(res.get_header_value(key), value) << key;
  }
}

using HttpServerTest = ApiServerTest;

// Sends OPTIONS to known and unknown paths with allowed, foreign and absent origins. Status, empty
// body and fixed headers must be the same in all cases; only Access-Control-Allow-Origin may
// differ.
TEST_F(HttpServerTest, PreflightIsAnsweredBeforeAnyRoute) {
  struct Case {
    const char* path;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"/hook/upload", kAllowedOrigin, true},
      {"/no/such/route", kAllowedOrigin, true},
      {"/hook/query", "http://evil.example", false},
      {"/hook/query", "http://review.example:3001", false},  // exact match only
      {"/hook/upload", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Headers headers;
    // A null origin means the header is not sent at all, which is different from sending it empty.
    if (c.origin) headers.emplace("Origin", c.origin);
    auto res = Client().Options(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_TRUE(res->body.empty());
    ExpectFixedCorsHeaders(*res);
    if (c.allowed) {
      // The answer echoes the request's origin. Cases marked allowed must have a non-null origin,
      // since it is compared here.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
  }
  // The upload handler never ran: no row, nothing under the hook root.
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list"), "0");
}

// The origin decides one header, not whether the request is served: a foreign origin still gets
// status 200 and code 0, only without Access-Control-Allow-Origin.
TEST_F(HttpServerTest, RoutedAnswersCarryCorsHeadersOnceAndOnlyForAllowedOrigins) {
  auto allowed = Client().Get("/hook/query?id=1", {{"Origin", kAllowedOrigin}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->get_header_value_count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), kAllowedOrigin);
  ExpectFixedCorsHeaders(*allowed);

  auto other = Client().Get("/hook/query?id=1", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(Body(other)["code"], 0) << "the handler still answers";
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
  ExpectFixedCorsHeaders(*other);
}

// Covers unknown paths and known paths with the wrong method. The latter give 404 rather than 405,
// HEAD does not fall back to the GET route, and a trailing slash makes a different path.
TEST_F(HttpServerTest, UnknownPathsAndMethodsGetAPlain404WithCorsHeaders) {
  httplib::Client cli = Client();
  const httplib::Headers origin = {{"Origin", kAllowedOrigin}};
  std::vector<httplib::Result> results;
  results.push_back(cli.Get("/", origin));
  results.push_back(cli.Get("/hook/upload", origin));
  results.push_back(cli.Post("/hook/query", origin, "x", "text/plain"));
  results.push_back(cli.Put("/hook/upload", origin, "x", "text/plain"));
  results.push_back(cli.Delete("/hook/query", origin));
  results.push_back(cli.Head("/hook/query", origin));
  results.push_back(cli.Get("/hook/query/", origin));
  for (auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kAllowedOrigin);
  }
}

// Compares the body as raw text, because parsing it would hide a change in key order. The database
// is fresh, so id 42 has no rows and data is null while the code still reports success.
TEST_F(HttpServerTest, EnvelopeKeepsItsKeyOrderAndContentType) {
  auto res = Client().Get("/hook/query?id=42");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"({"code":0,"data":null,"message":"成功","msg":""})");
}

TEST_F(HttpServerTest, WritesOneAccessLogLinePerRequest) {
  httplib::Client cli = Client();
  // Keeps the requests on one connection, which the ordering argument below depends on.
  cli.set_keep_alive(true);
  ::testing::internal::CaptureStdout();
  auto res = cli.Get("/hook/query?id=7", {{"Origin", kAllowedOrigin}});
  auto missing = cli.Get("/nothing-here");
  // One connection is served by one thread in order: once the third answer
  // is back, the lines of the first two have been written.
  // A path whose escapes decode to a line feed stays on its own line.
  auto forged = cli.Get("/x%0A2099-01-01%20[HTTP]%20forged");
  // Acts as a fence: once this answer is back, the line of the request before it has been written
  // and the capture can end.
  auto last = cli.Get("/hook/query?id=8");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res && missing && forged && last);
  // A raw line feed in the logged path would put the decoded rest at the start of a new line,
  // which is the text searched for here.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("\n2099-01-01")));
  // The closing quote directly after the path means the log leaves out the query string: the
  // request was for "/hook/query?id=7". The duration may come in any of four units.
  EXPECT_THAT(out, ::testing::ContainsRegex(
                       R"(\[HTTP\] [0-9/]+ - [0-9:]+ \| 200 \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| GET +"/hook/query")"));
  EXPECT_THAT(out, ::testing::HasSubstr(R"(| 404 |)"));
  EXPECT_THAT(out, ::testing::HasSubstr(R"("/nothing-here")"));
}

TEST_F(HttpServerTest, AFailingHandlerGivesAnEmpty500AndTheServerKeepsServing) {
  // The handler fills in a body before it throws, so the empty 500 checked below shows that
  // partial output is dropped.
  HttpServerTestAccess::AddGet(*server_, "/hook/boom", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("half an answer", "text/plain");
    throw std::runtime_error("boom in handler");
  });
  ::testing::internal::CaptureStderr();
  auto res = Client().Get("/hook/boom", {{"Origin", kAllowedOrigin}});
  // Read as soon as the answer is back, so the test relies on the recovery report being written
  // before the answer is sent.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(res->body.empty());
  // The CORS header must survive recovery; otherwise a browser page could not read the failure.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kAllowedOrigin);
  EXPECT_THAT(err, ::testing::HasSubstr("[Recovery]"));
  EXPECT_THAT(err, ::testing::HasSubstr("GET /hook/boom"));
  EXPECT_THAT(err, ::testing::HasSubstr("std::runtime_error: boom in handler"));
  EXPECT_THAT(err, ::testing::HasSubstr("\t"));  // stack frames follow

  // A second request shows that the exception ended one request and not the serving thread.
  auto after = Client().Get("/hook/query?id=1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Checks the envelope without a server. The success and failure calls pass the same arguments
// apart from the error, so the differences in the bodies come from the error alone.
TEST(Response, AutoAnswersCarryCodeTenWhenNoneIsNamedAndTheDataEitherWay) {
  httplib::Response ok, failed, coded;
  response::ReturnResponseAuto(ok, std::nullopt, 0, "成功", "失败了", "123");
  // Passes code 0 together with an error: the body must say 10, so that a failure cannot read as
  // success. The second text becomes the message and the error text goes to msg.
  response::ReturnResponseAuto(failed, Error("db down"), 0, "成功", "失败了", "123");
  // An error that names its own code keeps it, here 42 instead of the default 10.
  response::Error(coded, NewRspError(42, Error("bad")), "坏", nullptr);
  EXPECT_EQ(ok.body, R"({"code":0,"data":"123","message":"成功","msg":""})");
  EXPECT_EQ(failed.body, R"({"code":10,"data":"123","message":"失败了","msg":"db down"})");
  EXPECT_EQ(coded.body, R"({"code":42,"data":null,"message":"坏","msg":"bad"})");
  // Failures still travel as HTTP 200; clients have to look at the code in the body.
  EXPECT_EQ(failed.status, 200);
}

// File names may hold arbitrary bytes, and nlohmann::json by default throws when it serialises a
// string that is not valid UTF-8.
TEST(Response, BytesThatAreNotUtf8DoNotBreakTheAnswer) {
  httplib::Response res;
  response::ReturnResponseAuto(res, Error("save \xff.rpm file failed"), 10, "", "文件保存上传失败", nullptr);
  EXPECT_EQ(res.status, 200);
  // The single byte 0xFF comes back as U+FFFD, three bytes in UTF-8, and the text around it is
  // unchanged.
  EXPECT_EQ(nlohmann::json::parse(res.body)["msg"], "save \xEF\xBF\xBD.rpm file failed");
}

}  // namespace
}  // namespace trel

namespace trel {
namespace {

// Start-up step 7: a listener that cannot be opened ends the process.
TEST(RunHttpServer, EndsTheProcessWhenItCannotListen) {
  Services taken_by;
  HttpServer other(taken_by);
  // Takes a free port and keeps it bound without serving. `other` has to live until the loop ends,
  // or the first case would find its port available.
  Result<int> port = other.Bind("0.0.0.0", 0);
  ASSERT_TRUE(port);

  struct Case {
    std::string port;
    std::string message;
  };
  // One port that is already taken and one that is not a number, each with the exact message
  // expected.
  for (const Case& c : {Case{std::to_string(*port), "listen tcp 0.0.0.0:" + std::to_string(*port) +
                                                         ": bind: Address already in use"},
                        Case{"http", "listen tcp 0.0.0.0:http: unknown port"}}) {
    Services services;
    services.settings.server.PORT = c.port;
    // RunHttpServer is expected to end its process, so it runs under RunUntilExit, which reports
    // the exit status and output to the test.
    testing::ProcessEnd end = testing::RunUntilExit([&] { RunHttpServer(services); }, std::chrono::seconds(1));
    ASSERT_TRUE(end.exited) << end.Describe();
    EXPECT_EQ(end.status, 1) << end.Describe();
    EXPECT_NE(end.output.find("[HTTP-debug] [ERROR] " + c.message), std::string::npos) << end.Describe();
  }
}

}  // namespace
}  // namespace trel
