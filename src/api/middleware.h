#pragma once
// The request logger and the panic recovery of the HTTP server.

#include <chrono>
#include <exception>
#include <string>

#include "api/http_fwd.h"

namespace trel {

// One access-log line (no line end):
//   [HTTP] 2026/01/02 - 15:04:05 | 200 |    1.234ms |       127.0.0.1 | GET     "/hook/query"
std::string AccessLogLine(const httplib::Request& req, const httplib::Response& res,
                          std::chrono::nanoseconds latency, std::chrono::system_clock::time_point at);

// Marks the start of a request on the serving thread; AccessLog measures the
// latency from it.
void MarkRequestStart(const httplib::Request& req);
// Writes the access-log line of a finished request to standard output.
void AccessLog(const httplib::Request& req, const httplib::Response& res);

// Turns a failure escaped from a handler into an empty HTTP 500 (the CORS
// headers already set stay) and writes the failure with the stack to
// standard error. The connection is closed after the answer, since a
// half-read request body cannot be resumed.
void Recover(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure);

// Runs `handler`; anything it throws goes to Recover.
template <typename F>
void WithRecovery(const httplib::Request& req, httplib::Response& res, F&& handler) {
  try {
    handler();
  } catch (...) {
    Recover(req, res, std::current_exception());
  }
}

}  // namespace trel
