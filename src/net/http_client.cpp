/*
 * Sends HTTP requests through libcurl, trying again after failures that may pass. Do checks the
 * header fields, then loops: SendOnce makes one attempt with a curl handle of its own, and its
 * outcome decides between returning, failing and sleeping for RetryWait before the next round.
 * During an attempt curl calls back into the functions here to read a streamed body, collect
 * headers, store the answer and judge progress. Those callbacks share small state structs on
 * SendOnce's stack, where they leave the reason when they stop a transfer, so that the error can
 * name it.
 */
#include "net/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/logger.h"
#include "net/url.h"

namespace trel {
namespace {

// Runs from the HttpClient constructor, so curl's global state is ready before a handle is made.
// Clients constructed at the same time on several threads wait for the one initialisation.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One line on standard error, as an operator tailing the journal reads it:
// "2024/03/05 14:07:09 [DEBUG] POST https://host/path".
void Note(const HttpClient::Options& options, std::string_view text) {
  if (!options.note_on_stderr) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The line is built whole and written with one call, so that notes from several threads do not
  // mix within a line.
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Accepts the token characters of the HTTP grammar. A colon, blank or line break in a name would
// change where the field ends or begins.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenPunct.find(c) != std::string_view::npos;
  });
}

// A line break would end the field and let the rest of the value pass as another header, and a NUL
// would cut it short, as SendOnce hands curl a C string. An empty value passes.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Transport failures that another attempt cannot mend.
bool IsPermanent(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return true;
    default:
      // Whatever is not listed, such as a timeout, a refused connection or a failed name lookup,
      // counts as worth another attempt.
      return false;
  }
}

bool IsRetryableStatus(long status) {
  return status == 429 || status == 0 || (status >= 500 && status != 501);
}

// SendOnce sets exactly one of `response` and `error`. `permanent` has meaning only beside an
// error.
struct Attempt {
  std::optional<HttpResponse> response;  // set when an answer came
  std::optional<Error> error;            // set when the transport failed
  bool permanent = false;                // failure that is not retried
};

// Where one attempt's answer body goes: memory or the request's sink, each
// with its limit, counted on the decompressed bytes.
struct BodySink {
  std::string* body;
  AnswerSink* answer_to;  // when set, instead of `body`
  uint64_t limit;
  uint64_t received = 0;
  bool overflowed = false;
  std::optional<Error> sink_error;  // the answer sink failed
};

// Called by curl for each piece of the answer. Returning fewer bytes than were offered makes curl
// end the transfer, so the cause is stored in the sink first.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * n;
  // `received` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
  // received, a piece of 2 is kept, while a piece of 3 is refused whole.
  if (bytes > sink->limit - sink->received) {
    sink->overflowed = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->received += bytes;
  if (!sink->answer_to) {
    sink->body->append(data, bytes);
  } else if (Status written = sink->answer_to->Write(std::string_view(data, bytes)); !written) {
    sink->sink_error = written.error();
    return 0;
  }
  return bytes;
}

// The progress rule of a body streamed from disk: no bound on the whole
// transfer, but at least `min_bytes` must move in every `window`, and once
// the body is sent the whole answer must come within `answer_wait`.
struct ProgressWatch {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds window;
  // SendOnce derives this from the rate and the window: 1024 bytes a second over 30000 ms gives
  // 1024 * 30000 / 1000 = 30720 bytes. It is raised to at least 1, so a transfer that stands still
  // fails even with a rate of 0.
  uint64_t min_bytes;
  std::chrono::milliseconds answer_wait;
  Clock::time_point window_start = Clock::now();
  uint64_t window_moved = 0;
  std::optional<Clock::time_point> body_sent_at;
  std::optional<std::string> failure;
};

// Curl calls this during the transfer, also while no bytes move, which is what lets a stalled
// connection be noticed. Its counters are running totals for both directions. A result other than
// 0 aborts the transfer.
int WatchProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* watch = static_cast<ProgressWatch*>(user);
  const auto now = ProgressWatch::Clock::now();
  const uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
  // An empty body has a total of 0 and never starts this clock; the window rule below still covers
  // it.
  if (ultotal > 0 && ulnow >= ultotal) {
    if (!watch->body_sent_at) watch->body_sent_at = now;
    if (now - *watch->body_sent_at > watch->answer_wait) {
      watch->failure = fmt::format("no whole answer within {} after the body was sent",
                                   FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(watch->answer_wait)));
      return 1;
    }
  }
  if (now - watch->window_start >= watch->window) {
    // Compares this window's share of the running total. If 100000 bytes had moved at the window's
    // start and 120000 at its end, the 20000 between them fall short of 30720 and the transfer
    // fails. Otherwise a new window starts from the current total.
    if (moved - watch->window_moved < watch->min_bytes) {
      watch->failure = fmt::format("transfer too slow: {} byte(s) moved in {} (at least {} needed)",
                                   moved - watch->window_moved,
                                   FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(watch->window)),
                                   watch->min_bytes);
      return 1;
    }
    watch->window_start = now;
    watch->window_moved = moved;
  }
  return 0;
}

// libcurl's read and seek callbacks over one attempt's streamed body.
struct StreamState {
  BodyReader* reader = nullptr;
  std::optional<Error> error;  // why the body could not be read
};

// Hands curl the next bytes of the body; a count of 0 tells it that the body has ended. A read
// error is kept in the state because curl would only report an aborted callback.
size_t ReadBody(char* out, size_t size, size_t n, void* user) {
  auto* state = static_cast<StreamState*>(user);
  Result<size_t> got = state->reader->Read(out, size * n);
  if (!got) {
    state->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Curl asks for this when it has to send the body again within one attempt, for example after a
// redirect that keeps the method. Only a return to the very start is supported.
int SeekBody(void* user, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<StreamState*>(user)->reader->Rewind();
  return CURL_SEEKFUNC_OK;
}

// Curl passes one header line per call, without a terminating NUL. "Retry-After: 5\r\n" is stored
// as the name "Retry-After" and the value "5"; the blank line that ends the headers has no colon
// and is skipped. The full size must be returned even then, or curl aborts.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after a redirect or 100 Continue)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// The address as notes and error texts show it.
std::string Shown(const HttpClient::Options& options, const std::string& url) {
  return MaskQueryValues(RedactUrl(url), options.masked_query_keys);
}

// Makes a single attempt and reports its outcome without deciding on a retry. The body reader and
// the answer sink are prepared before the curl handle exists, so their early returns have nothing
// to release. Everything curl holds a pointer to lives in this frame or in `request` until the
// transfer is over.
Attempt SendOnce(const HttpClient::Options& options, const HttpRequest& request) {
  Attempt out;
  // A streamed body is opened afresh for every attempt: a retry sends the
  // files from their first byte, read from disk again.
  std::optional<BodyReader> reader;
  StreamState stream;
  if (!request.stream.empty()) {
    Result<BodyReader> opened = BodyReader::Open(request.stream);
    if (!opened) {
      out.error = Error(fmt::format("{} \"{}\": {}", request.method, Shown(options, request.url), opened.error().what()));
      // A body that cannot be opened ends the whole request, not just this attempt.
      out.permanent = true;
      return out;
    }
    reader.emplace(std::move(*opened));
    stream.reader = &*reader;
  }
  // So does an answer sink: what an earlier attempt wrote is dropped.
  if (request.answer_to) {
    if (Status restarted = request.answer_to->Restart(); !restarted) {
      out.error = Error(fmt::format("{} \"{}\": {}", request.method, Shown(options, request.url), restarted.error().what()));
      out.permanent = true;
      return out;
    }
  }
  CURL* h = curl_easy_init();
  if (!h) {
    out.error = Error("curl_easy_init failed");
    // Left as not permanent, so Do may try again.
    return out;
  }
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // curl_slist_append copies the text, so the temporary string may go at once.
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  // A request without a body header must not get curl's default form type.
  const bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                    [](const auto& hv) { return EqualsIgnoreCase(hv.first, "Content-Type"); });
  // A header given to curl with a name and a bare colon is removed from the request, not sent
  // empty.
  if (!has_type && (!request.body.empty() || reader)) header_list = curl_slist_append(header_list, "Content-Type:");
  // Keeps curl from adding "Expect: 100-continue" to larger bodies and then pausing for the
  // server's go-ahead.
  header_list = curl_slist_append(header_list, "Expect:");

  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Timeouts must work without signals, because a signal would hit the whole process while other
  // threads run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.attempt_timeout.count()));
  // A body streamed from disk may take as long as it keeps moving; every
  // other request has attempt_timeout in all.
  ProgressWatch watch{options.low_speed_time,
                      std::max<uint64_t>(1, options.low_speed_limit * static_cast<uint64_t>(
                                                                          options.low_speed_time.count()) / 1000),
                      options.attempt_timeout};
  if (reader) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, WatchProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    // Curl leaves the progress callback uncalled unless this is switched off, and then neither
    // progress rule would apply.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.attempt_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignore http_proxy and friends
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set apart from the first address's schemes, so that a redirect cannot lead to another protocol
  // either.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  // The answer's destination picks the limit, and a setting of 0 means the default: with a sink
  // and max_file_body_bytes at 0, the limit is 256 MiB.
  const uint64_t limit = request.answer_to ? (options.max_file_body_bytes ? options.max_file_body_bytes
                                                                          : HttpClient::kDefaultMaxFileBodyBytes)
                                           : (options.max_body_bytes ? options.max_body_bytes
                                                                     : HttpClient::kDefaultMaxBodyBytes);
  BodySink sink{&response.body, request.answer_to, limit};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the verb; how a body is sent is set separately below. A PUT with a
    // streamed body is thus set up as a POST that goes out under the name PUT.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (reader) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &stream);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &stream);
      // The size is announced up front, so the request carries a definite length, and
      // WatchProgress gets the total by which it knows that the body has been sent.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader->size()));
    } else if (request.method == "POST" || !request.body.empty()) {
      // Curl reads these bytes in place without copying them, so `request` must stay unchanged
      // until the transfer ends. The explicit size lets a body contain NUL bytes. A POST with an
      // empty body comes here too and sends a length of 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    out.response = std::move(response);
  } else {
    // Causes noted by the callbacks come before curl's own text, which would only speak of a
    // failed write or an aborted callback. The buffer starts zeroed, so its first character shows
    // whether curl wrote a message.
    const std::string detail = stream.error       ? std::string(stream.error->what())
                               : sink.overflowed   ? fmt::format("answer body larger than {} bytes", sink.limit)
                               : sink.sink_error   ? std::string(sink.sink_error->what())
                               : watch.failure     ? *watch.failure
                               : error_buffer[0]   ? std::string(error_buffer)
                                                   : std::string(curl_easy_strerror(rc));
    // Tests the callback causes in the same order as the text above, so that kind and text
    // describe the same failure.
    const ErrorKind kind = stream.error     ? stream.error->kind()
                           : sink.overflowed ? ErrorKind::kTooLarge
                           : sink.sink_error ? sink.sink_error->kind()
                           : watch.failure || rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout
                           : rc == CURLE_COULDNT_CONNECT                    ? ErrorKind::kRefused
                           : rc == CURLE_COULDNT_RESOLVE_HOST               ? ErrorKind::kNotFound
                                                                            : ErrorKind::kIo;
    out.error = Error(kind, fmt::format("{} \"{}\": {}", request.method, Shown(options, request.url), detail));
    // A too large answer or a failing sink would most likely fail again, so neither is retried. A
    // slow or timed-out transfer stays open to another attempt.
    out.permanent = sink.overflowed || sink.sink_error || IsPermanent(rc);
  }
  // Curl only refers to the header list, so it must last until the transfer is over.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(h);
  return out;
}

// Reads a number of seconds or an HTTP date. "120" gives two minutes, and a date already past
// gives 0. Blank or unreadable text gives nothing, and RetryWait then uses its own back-off.
std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& value) {
  std::string v = value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(v.begin());
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // At most nine digits keeps both the conversion and the change to milliseconds within range.
    if (v.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stoll(v));
  }
  const time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const time_t now = std::time(nullptr);
  return std::chrono::seconds(when > now ? when - now : 0);
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::chrono::milliseconds RetryWait(const HttpClient::Options& options, int n, long status,
                                    const std::optional<std::string>& retry_after) {
  if ((status == 429 || status == 503) && retry_after) {
    // A server may ask for any wait; no caller waits longer than the longest
    // back-off (a licence service asking for a day must not hold start-up).
    if (auto wait = ParseRetryAfter(*retry_after)) return std::min(*wait, options.wait_max);
  }
  auto wait = options.wait_min;
  // With waits from 1 s to 10 s, n = 0, 1, 2, 3 gives 1, 2, 4 and 8 s, and n = 4 reaches 16 s, cut
  // to 10 s below. Stopping at the maximum also keeps a large n from overflowing the wait.
  for (int i = 0; i < n && wait < options.wait_max; ++i) wait *= 2;
  return std::min(wait, options.wait_max);
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(options) { GlobalInitOnce(); }

// Blocks the calling thread through all attempts and the waits between them. A status such as 404
// comes back as a successful result, so callers must look at the status themselves.
Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  const std::string shown = fmt::format("{} {}", request.method, Shown(options_, request.url));
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name)) return Fail(fmt::format("{}: invalid header field name \"{}\"", shown, name));
    if (!ValidHeaderValue(value)) return Fail(fmt::format("{}: invalid header field value for \"{}\"", shown, name));
  }

  // 3 retries mean 4 attempts. The first is made whatever max_retries says.
  const int attempts_allowed = options_.max_retries + 1;
  std::optional<Error> last_cause;
  int attempt = 0;
  for (;;) {
    ++attempt;
    Note(options_, fmt::format("[DEBUG] {}", shown));
    Attempt result = SendOnce(options_, request);

    // Stays 0 after a transport failure, which leads RetryWait to the plain back-off and leaves
    // the status out of the note.
    long status = 0;
    if (result.error) {
      Note(options_, fmt::format("[ERR] {} request failed: {}", shown, result.error->what()));
      if (result.permanent) return Fail(*result.error);
      last_cause = result.error;
    } else {
      status = result.response->status;
      if (!IsRetryableStatus(status)) return std::move(*result.response);
      // Without fail_on_status, the last attempt's answer is handed over even though its status is
      // retryable, so the caller can read its body.
      if (!options_.fail_on_status && attempt >= attempts_allowed) return std::move(*result.response);
      last_cause = Error(ErrorKind::kRefused, fmt::format("unexpected HTTP status {}", status));
    }

    const int remaining = attempts_allowed - attempt;
    if (remaining <= 0) break;
    // Retries count from 0, hence attempt - 1. With the default options and no Retry-After, the
    // three waits are 1, 2 and 4 s.
    const auto wait = RetryWait(options_, attempt - 1, status,
                                result.response ? result.response->Header("Retry-After") : std::nullopt);
    const std::string desc = status ? fmt::format("{} (status: {})", shown, status) : shown;
    Note(options_, fmt::format("[DEBUG] {}: retrying in {} ({} left)", desc,
                               FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)),
                               remaining));
    std::this_thread::sleep_for(wait);
  }
  // `last_cause` is set on every path that reaches the end of a round, so it holds the latest
  // failure here.
  return Fail(Wrap(fmt::format("{} giving up after {} attempt(s): ", shown, attempt), *last_cause));
}

}  // namespace trel
