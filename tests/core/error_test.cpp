// Errors carry their cause and a kind set where they start.

#include <cerrno>

#include <gtest/gtest.h>

#include "core/error.h"

namespace trel {
namespace {

TEST(ErrorKindTest, AWrapKeepsTheKindOfItsCauseUnlessItSaysMore) {
  const Error timeout(ErrorKind::kTimeout, "60 秒后命令超时");
  const Error wrapped = Wrap("fortify scan failed: ", Wrap("command: ", timeout));
  EXPECT_EQ(wrapped.what(), "fortify scan failed: command: 60 秒后命令超时");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kTimeout));
  EXPECT_EQ(wrapped.root().what(), "60 秒后命令超时");

  Error said(ErrorKind::kRefused, "unexpected HTTP status 403");
  EXPECT_TRUE(Wrap("giving up: ", said).Is(ErrorKind::kRefused));
  EXPECT_TRUE(Error("plain").Is(ErrorKind::kOther));
  // A text that merely looks like a time-out is not one.
  EXPECT_FALSE(Error("超时").Is(ErrorKind::kTimeout));
}

TEST(ErrorKindTest, SystemErrorsHaveTheirKinds) {
  struct Case {
    int errnum;
    ErrorKind kind;
  };
  for (const Case& c : {Case{ENOENT, ErrorKind::kNotFound}, Case{EACCES, ErrorKind::kRefused},
                        Case{ECONNREFUSED, ErrorKind::kRefused}, Case{ETIMEDOUT, ErrorKind::kTimeout},
                        Case{ENOSPC, ErrorKind::kTooLarge}, Case{EIO, ErrorKind::kIo}, Case{EINVAL, ErrorKind::kOther}}) {
    EXPECT_EQ(KindOfErrno(c.errnum), c.kind) << c.errnum;
  }
}

}  // namespace
}  // namespace trel
