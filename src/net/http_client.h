#pragma once
// The retrying outbound HTTP client (libcurl), shared by every caller of the
// remote services.
//
//   HttpClient client;                                   // the service's policy
//   Result<HttpResponse> r = client.Do({"POST", url, {{"Content-Type", "application/json"}}, body});
//
// Policy (HttpClient::Options defaults): each attempt at most 30 s in all;
// 3 retries after the first attempt; before retry n a wait of 1 s * 2^n
// capped at 10 s, or the Retry-After of a 429/503 answer, capped the same
// way. Retried: transport
// failures (except certificate, scheme, header and redirect-loop failures),
// status 429, status 0 and 500 and above except 501. Certificates are
// verified against the system's authorities; no proxy is used, whatever the
// environment says. Each request and retry is noted on standard error with
// any password in the address masked (and the values of masked_query_keys).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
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
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, names as the server wrote them
  std::string body;

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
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
    // Largest answer body kept in memory; a larger one ends the request
    // with an error that is not retried. 0: no limit.
    size_t max_body_bytes = 0;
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
