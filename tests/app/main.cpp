// The app's test program: the check hosts start first, while the process
// has its only thread, as the service's main does.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "app/check_host.h"
#include "app/test_check_host.h"

namespace {
std::shared_ptr<trel::CheckHost> g_host;
}

namespace trel::testing {
const CheckHost& TestCheckHost() { return *g_host; }
}  // namespace trel::testing

int main(int argc, char** argv) {
  trel::BecomeCheckHostIfAsked();
  auto host = trel::CheckHost::Start();
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().what().c_str());
    return 1;
  }
  g_host = *host;
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  g_host.reset();
  return status;
}
