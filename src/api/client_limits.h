#pragma once
// What one HTTP client may take from the server: how long its request line
// and headers may take, how large and how slow its body may be, how many
// connections one client address may hold at once, and how many threads the
// server keeps for the routes that take large bodies.

#include <chrono>
#include <cstddef>

namespace trel {

struct ServerSettings;

struct ClientLimits {
  // From the connection (or, on a kept-alive connection, from the first byte
  // of the next request) to the blank line that ends the headers.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
  // The body may take this long, plus one second for every `body_min_rate`
  // bytes received; no single wait for more bytes lasts longer than it.
  std::chrono::milliseconds body_grace{std::chrono::seconds(20)};
  size_t body_min_rate = 500;  // bytes per second
  // Open connections per client address, waiting or being answered.
  size_t max_connections_per_client = 64;
  // The largest body of a request to a route that takes no large body; it
  // must arrive with the headers, before a thread answers the request.
  size_t max_body_bytes = 4096;
  // An idle kept-alive connection is closed after this long, and after this
  // many requests.
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(5)};
  size_t keep_alive_max_requests = 100;
  // Threads that answer requests that have arrived whole.
  size_t workers = 128;
  // Threads of their own for the routes that read a large body while they
  // answer (the upload); one more such request while all are busy is
  // answered 503 with Retry-After: `upload_retry_after`.
  size_t upload_workers = 64;
  std::chrono::seconds upload_retry_after{10};
  // After an answer, a worker takes the connection's next request itself
  // when it arrives whole within this time (a client that keeps its
  // connection busy); otherwise, and at once while other requests wait for
  // a worker, the connection goes back to waiting.
  std::chrono::microseconds next_request_wait{1000};
  // A response write that makes no progress for this long fails.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
  // Request line and headers larger than this are refused (431).
  size_t max_header_bytes = 64 * 1024;
  // After an answer that ends the connection, what the client still sends
  // is read and dropped for at most `linger_time`, and until it has been
  // quiet for `linger_quiet` (see ClientConnection::Linger).
  std::chrono::milliseconds linger_time{std::chrono::seconds(5)};
  std::chrono::milliseconds linger_quiet{std::chrono::seconds(1)};
};

// The limits the server settings ask for (a value of 0 or less keeps the
// default).
ClientLimits ClientLimitsFrom(const ServerSettings& server);

}  // namespace trel
