// The host-list call against the stand-in koji client.

#include "koji/host_list.h"

#include <gtest/gtest.h>

#include "koji/fake_koji.h"

namespace trel {
namespace {

// KojiListHosts runs against canned client answers: output must come back unchanged and a failing
// exit status must become an error value. A hub with spaces and a semicolon must stay one
// argument.
TEST(KojiHostListTest, PassesTheHubAsOneArgumentAndReturnsTheOutput) {
  testing::FakeKoji koji;
  koji.Answer("list-hosts.out", "Hostname Enb Rdy Load/Cap Arches Last Update\nbuild1 Y Y 1.00/2.00 x86_64 -\n");
  auto out = KojiListHosts("https://koji.example:8443; rm -rf /");
  ASSERT_TRUE(out) << out.error().what();
  EXPECT_EQ(*out, "Hostname Enb Rdy Load/Cap Arches Last Update\nbuild1 Y Y 1.00/2.00 x86_64 -\n");
  // The hub ends in a slash that is kept, so appending /kojihub gives a double slash.
  EXPECT_EQ(koji.Calls(), (std::vector<std::vector<std::string>>{
                              {"--server=https://koji.example:8443; rm -rf //kojihub", "list-hosts", "login: none"}}));
}

TEST(KojiHostListTest, ClientFailureIsAnError) {
  testing::FakeKoji koji;
  koji.Answer("list-hosts.rc", "1");
  auto out = KojiListHosts("https://koji.example");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().what(), "command execution failed: exit status 1");
}

}  // namespace
}  // namespace trel
