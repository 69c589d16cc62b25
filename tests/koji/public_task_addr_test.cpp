// replaceKojiAddr: internal build-system links made public.

#include "koji/public_task_addr.h"

#include <gtest/gtest.h>

namespace trel {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

TEST(ReplaceKojiAddrForLinks, WebPagesKeepThePortHubAndBareAddressDoNot) {
  KojiSettings koji;
  koji.KOJI_INNER_ADDR = "http://10.0.0.5";
  koji.KOJI_OUTER_PORT_ADDR = "https://koji.example.com:8443";
  koji.KOJI_OUTER_ADDR = "https://koji.example.com";
  const Case cases[] = {
      {"http://10.0.0.5/koji/taskinfo?taskID=5", "https://koji.example.com:8443/koji/taskinfo?taskID=5"},
      {"http://10.0.0.5/koji", "https://koji.example.com:8443/koji"},
      {"http://10.0.0.5/kojihub", "https://koji.example.com/kojihub"},
      {"http://10.0.0.5", "https://koji.example.com"},
      {"see http://10.0.0.5/kojifiles and http://10.0.0.5/kojihub", "see https://koji.example.com/kojifiles and https://koji.example.com/kojihub"},
      {"http://10.0.0.5/koji/a http://10.0.0.5/kojihub", "https://koji.example.com:8443/koji/a https://koji.example.com:8443/kojihub"},
      {"http://koji.other/koji/taskinfo?taskID=5", "http://koji.other/koji/taskinfo?taskID=5"},
      {"HTTP://10.0.0.5/koji/taskinfo", "HTTP://10.0.0.5/koji/taskinfo"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceKojiAddr(koji, c.text), c.expected) << c.text;

  koji.KOJI_INNER_ADDR.clear();
  EXPECT_EQ(replaceKojiAddr(koji, "http://10.0.0.5/koji/x"), "http://10.0.0.5/koji/x");
}

}  // namespace
}  // namespace trel
