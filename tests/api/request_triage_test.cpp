// What the server does with a request before any answering thread sees it:
// the byte-level rules, one case per line.
#include <gtest/gtest.h>

#include <string>

#include "api/request_triage.h"

namespace trel {
namespace {

TEST(RequestTriage, SortsEachRequestByWhatHasArrived) {
  TriageRules rules;
  rules.max_header_bytes = 1024;
  rules.max_body_bytes = 100;
  rules.large_body_routes = {{"POST", "/hook/upload"}};
  const std::string query = "GET /hook/query?id=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    Triage::Action action;
    bool close_after = false;
    bool expects_continue = false;
  };
  const Case cases[] = {
      {"nothing yet", "", Triage::kWait},
      {"headers not ended", "GET /hook/query HTTP/1.1\r\nHost: x\r\n", Triage::kWait},
      {"headers end", query, Triage::kAnswer},
      {"a pipelined second request does not count", query + query, Triage::kAnswer},
      {"headers over the limit, unended", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a'), Triage::kHeadTooLarge},
      {"headers over the limit, ended", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a') + "\r\n\r\n",
       Triage::kHeadTooLarge},
      {"small body not all here", "POST /hook/query HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", Triage::kWait},
      {"small body awaited after 100 Continue",
       "POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 10\r\n\r\n", Triage::kWait, false, true},
      {"small body here", "POST /hook/query HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234567890", Triage::kAnswer},
      {"body at the limit", "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       Triage::kAnswer},
      {"a GET's body is left unread", "GET /hook/query HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Triage::kAnswer,
       true},
      {"body over the limit, before a byte of it", "POST /hook/query HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       Triage::kBodyTooLarge},
      {"300 MB to a path of no route", "PUT /nowhere HTTP/1.1\r\ncontent-LENGTH:  300000000 \r\n\r\n",
       Triage::kBodyTooLarge},
      {"a large body on the upload's path with another method",
       "GET /hook/upload HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n", Triage::kBodyTooLarge},
      {"chunked where no large body goes", "POST /hook/query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       Triage::kLengthRequired},
      {"a length that is no number", "POST /hook/query HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n",
       Triage::kBadRequest},
      {"a negative length", "POST /hook/query HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Triage::kBadRequest},
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab", Triage::kBadRequest},
      {"the upload, any size", "POST /hook/upload HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n",
       Triage::kUpload},
      {"the upload with a query", "POST /hook/upload?x=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       Triage::kUpload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Triage t = TriageRequest(c.bytes, rules);
    EXPECT_EQ(t.action, c.action);
    EXPECT_EQ(t.close_after, c.close_after);
    EXPECT_EQ(t.expects_continue, c.expects_continue);
  }
}

TEST(RequestTriage, ABodyOfNoDeclaredLengthIsMarkedEmpty) {
  // Without a length the framework would read a POST's body to the end of
  // the stream, however long; such a request has no body.
  TriageRules rules;
  rules.large_body_routes = {{"POST", "/hook/upload"}};
  std::string post = "POST /hook/query HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  Triage t = TriageRequest(post, rules);
  ASSERT_EQ(t.action, Triage::kAnswer);
  EXPECT_TRUE(t.mark_empty);
  MarkBodyEmpty(post, t);
  EXPECT_EQ(post, "POST /hook/query HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(TriageRequest(post, rules).mark_empty);
  // A GET, a declared length and the upload (which limits its own) stay.
  for (const char* bytes : {"GET /hook/query HTTP/1.1\r\n\r\n", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                            "POST /hook/upload HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(TriageRequest(bytes, rules).mark_empty);
  }
}

}  // namespace
}  // namespace trel
