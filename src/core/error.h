#pragma once
// Error values that carry their cause, and Result<T> built on tl::expected.

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace trel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full text: this error's own message (which already contains the
  // cause's text when it was made by Wrap).
  const std::string& what() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

  friend Error Wrap(std::string prefix, Error cause);

 private:
  std::string message_;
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

inline Status Ok() { return {}; }

}  // namespace trel
