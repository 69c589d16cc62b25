#pragma once
// Error values that carry their cause and a kind, and Result<T> built on
// tl::expected. The kind is set where an error starts, so callers ask what
// failed (a time-out, something missing, ...) without reading the message,
// which stays the service's own text.

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace trel {

enum class ErrorKind {
  kOther,      // nothing more to tell than the message
  kTimeout,    // a time limit ran out
  kNotFound,   // what was asked for does not exist (a file, a program, a row)
  kRefused,    // not allowed: permissions, a peer that said no
  kTooLarge,   // over a size, count or depth limit
  kMalformed,  // input that cannot be read as what it should be
  kIo,         // reading or writing failed after the start (a file, a pipe, a socket)
};

// The kind of a failed system call's errno.
ErrorKind KindOfErrno(int errnum);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // The full text: this error's own message (which already contains the
  // cause's text when it was made by Wrap).
  const std::string& what() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  // This error's kind; for one that tells nothing more (kOther), its cause's.
  ErrorKind kind() const {
    if (kind_ != ErrorKind::kOther || !cause_) return kind_;
    return cause_->kind();
  }
  bool Is(ErrorKind kind) const { return this->kind() == kind; }

  friend Error Wrap(std::string prefix, Error cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// Prints as prefix + cause.what() and keeps the cause reachable
// ("failed to create task: " + cause).
inline Error Wrap(std::string prefix, Error cause) {
  Error e(std::move(prefix) + cause.what());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace trel
