#pragma once
// What the server does with the bytes a connection has sent so far, before
// any thread that answers requests is given it: wait for more, answer it,
// answer it on an upload thread, or refuse it outright. A request whose body
// is small (at most `max_body_bytes`) is answered only once the body is here
// too, so no answering thread ever waits for one; only the routes that take
// large bodies (the upload) read theirs on a thread of their own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trel {

// A method and exact path whose requests may carry a large body; their
// handler reads and limits it.
struct LargeBodyRoute {
  std::string method;
  std::string path;
};

struct TriageRules {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 4096;
  std::vector<LargeBodyRoute> large_body_routes;
};

struct Triage {
  enum Action {
    kWait,            // the request line, headers or small body are not all here yet
    kAnswer,          // everything is here: answer on a worker
    kUpload,          // a large-body route: answer on an upload thread, which reads the body
    kHeadTooLarge,    // 431
    kBadRequest,      // 400: a Content-Length that is no number, or two of them
    kLengthRequired,  // 411: a chunked body where only a small one is allowed
    kBodyTooLarge,    // 413: a declared body over the small limit
  };
  Action action = kWait;
  // kAnswer: the framework does not read a body for this method, so one that
  // was sent stays unread and the connection must close after the answer.
  bool close_after = false;
  // kWait: the client waits for "100 Continue" before it sends its (small)
  // body.
  bool expects_continue = false;
  // kAnswer: a request of a method whose body the framework reads, with
  // neither a length nor chunks: it has no body, but the framework would
  // read one to the end of the stream. The caller marks it empty
  // (MarkBodyEmpty) before it is answered.
  bool mark_empty = false;
  size_t head_size = 0;  // request line and headers, through the blank line
};

// Adds "Content-Length: 0" to the head of the request at the start of
// `buffered` (see Triage::mark_empty).
void MarkBodyEmpty(std::string& buffered, const Triage& triage);

// Looks at the bytes received for the next request (`buffered`).
Triage TriageRequest(std::string_view buffered, const TriageRules& rules);

}  // namespace trel
