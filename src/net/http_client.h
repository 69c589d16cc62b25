#pragma once
// The retrying outbound HTTP client (libcurl), shared by every caller of the
// remote services.
//
//   HttpClient client;                                   // the service's policy
//   Result<HttpResponse> r = client.Do({"POST", url, {{"Content-Type", "application/json"}}, body});
//
// Policy (HttpClient::Options defaults): each attempt at most 30 s in all,
// except one that streams a body from disk (see below); 3 retries after the
// first attempt; before retry n a wait of 1 s * 2^n
// capped at 10 s, or the Retry-After of a 429/503 answer, capped the same
// way. Retried: transport
// failures (except certificate, scheme, header and redirect-loop failures),
// status 429, status 0 and 500 and above except 501. Certificates are
// verified against the system's authorities; no proxy is used, whatever the
// environment says. Each request and retry is noted on standard error with
// any password in the address masked (and the values of masked_query_keys).
//
// Every answer body is bounded, counted after decompression (gzip is
// accepted): at most max_body_bytes kept in memory, or max_file_body_bytes
// written to the request's answer sink (net/answer_file.h). Past the limit
// the request fails at once with "answer body larger than <n> bytes", not
// retried.
//
// A request whose body is streamed from disk (an upload of any size) is not
// bounded as a whole: its connection must be made within attempt_timeout,
// the transfer must keep moving (at least low_speed_limit bytes a second,
// judged over each low_speed_time), and the whole answer must come within
// attempt_timeout after the body's last byte.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/answer_file.h"
#include "net/streamed_body.h"

namespace trel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  HttpHeaders headers;
  std::string body;  // kept in memory, so every attempt sends the same bytes
  // When not empty, sent instead of `body`: its files are read from disk as
  // the bytes go out, afresh on every attempt (net/streamed_body.h).
  StreamedBody stream;
  // When set, the answer body is written there as it arrives (restarted on
  // every attempt) instead of into HttpResponse::body.
  AnswerSink* answer_to = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, names as the server wrote them
  std::string body;  // empty when the request named an answer sink

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr size_t kDefaultMaxBodyBytes = size_t{32} << 20;            // JSON answers, pages
  static constexpr uint64_t kDefaultMaxFileBodyBytes = uint64_t{256} << 20;  // report downloads

  struct Options {
    std::chrono::milliseconds attempt_timeout{30000};
    int max_retries = 3;
    std::chrono::milliseconds wait_min{1000};
    std::chrono::milliseconds wait_max{10000};
    bool note_on_stderr = true;
    // false: an answer of a retryable status is returned as it is once the
    // retries are used up, instead of failing with "giving up".
    bool fail_on_status = true;
    // Query parameters whose values (access keys) are masked wherever a
    // request is noted or named in an error text.
    std::vector<std::string> masked_query_keys;
    // Largest answer body kept in memory (0 reads as the default); a larger
    // one ends the request with an error that is not retried.
    size_t max_body_bytes = kDefaultMaxBodyBytes;
    // Largest answer body written to a request's answer sink (0: the
    // default).
    uint64_t max_file_body_bytes = kDefaultMaxFileBodyBytes;
    // A body streamed from disk fails when fewer than low_speed_limit bytes
    // a second moved over low_speed_time (at least one byte must move).
    std::chrono::milliseconds low_speed_time{30000};
    uint64_t low_speed_limit = 1024;
  };

  HttpClient();
  explicit HttpClient(Options options);

  // Sends the request with the retry policy. An answer that is not retried
  // (or the last answer of a status that was) comes back as a response when
  // it is not retryable; when the retries are used up the error reads
  // "<METHOD> <url> giving up after <n> attempt(s): <last cause>".
  Result<HttpResponse> Do(const HttpRequest& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Wait before retry `n` (0-based): wait_min * 2^n capped at wait_max, or the
// Retry-After of a 429/503 answer when it carries one (seconds or an HTTP
// date), also capped at wait_max.
std::chrono::milliseconds RetryWait(const HttpClient::Options& options, int n, long status,
                                    const std::optional<std::string>& retry_after);

}  // namespace trel
