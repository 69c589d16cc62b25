#pragma once
// The HTTP library's stream over one client connection while a worker
// answers its request. Reads serve the bytes read ahead first; after them
// the body must keep up: it may take the grace time plus one second for
// every `body_min_rate` bytes, and no single wait lasts longer than the
// grace. A read past its deadline fails, which ends the request. Writes
// fail when the client takes nothing for the write time-out.
//
// Writes are gathered and sent together (the framework writes an answer's
// head and body apart, and every write would be a packet of its own): they
// go out when 64 KiB have gathered, before the stream waits to read (so an
// interim "100 Continue" reaches the client), and at Finish.

#include <chrono>
#include <string>

#include <httplib.h>

#include "api/client_connection.h"
#include "api/client_limits.h"

namespace trel {

class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(ClientConnection& connection, const ClientLimits& limits);
  ~DeadlineStream() override;
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // Sends what was written and gives the bytes read ahead and not yet
  // consumed back to the connection (a pipelined request's). False when the
  // stream failed.
  bool Finish();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

  // Whether a read ran past its deadline or the connection failed.
  bool failed() const { return failed_; }
  // Whether the answer's head said "Connection: close".
  bool answer_closes() const { return answer_closes_; }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point ReadDeadline() const;
  bool WaitFor(short events, Clock::time_point deadline) const;
  bool Flush() const;
  void NoteAnswerHead(const char* ptr, size_t size);

  ClientConnection& connection_;
  const ClientLimits& limits_;
  const Clock::time_point start_;
  size_t received_ = 0;
  size_t ahead_used_ = 0;  // bytes of connection_.buffered already read
  mutable std::string out_;  // written, not yet sent
  mutable bool failed_ = false;
  bool finished_ = false;
  bool answer_closes_ = false;
  bool head_done_ = false;
  std::string head_;
};

}  // namespace trel
