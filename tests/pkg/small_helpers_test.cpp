/*
 * Covers two independent string helpers. The random generator is checked by drawing many strings
 * and looking at their characters, the address rewriting by a table of exact results and a second
 * round without an inner address.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkg/koji_addr.h"
#include "pkg/rand_str.h"

namespace trel {
namespace {

TEST(CreateRandStrTest, LengthAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(CreateRandStr(0), "");
  // A negative length must act like zero instead of turning into a huge unsigned size.
  EXPECT_EQ(CreateRandStr(-3), "");
  std::set<char> seen;
  // 200 strings of 16 characters give about 52 draws per character, so the limit of 60 below
  // leaves ample room for chance.
  for (int i = 0; i < 200; ++i) {
    const std::string s = CreateRandStr(16);
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << s;
      seen.insert(c);
    }
  }
  // Uniform over 62 characters: 3200 draws reach nearly all of them.
  EXPECT_GE(seen.size(), 60u);
  EXPECT_NE(CreateRandStr(32), CreateRandStr(32));
}

// An input equal to the inner address becomes the address with the port. Inside a longer text,
// each occurrence is replaced by the one without it.
TEST(ReplaceKojiAddrTest, Rules) {
  KojiSettings koji;
  koji.KOJI_INNER_ADDR = "http://10.1.2.3";
  koji.KOJI_OUTER_PORT_ADDR = "https://koji.example.org:8443";
  koji.KOJI_OUTER_ADDR = "https://koji.example.org";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://10.1.2.3", "https://koji.example.org:8443"},
      {"http://10.1.2.3/kojihub", "https://koji.example.org/kojihub"},
      {"http://10.1.2.3/koji/taskinfo?taskID=5&back=http://10.1.2.3",
       "https://koji.example.org/koji/taskinfo?taskID=5&back=https://koji.example.org"},
      {"http://10.1.2.30/kojihub", "https://koji.example.org0/kojihub"},  // plain substring rule
      {"HTTP://10.1.2.3/kojihub", "HTTP://10.1.2.3/kojihub"},            // case-sensitive
      {"http://other/kojihub", "http://other/kojihub"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceKojiAddr(koji, c.in), c.out) << c.in;

  // KOJI_INNER_ADDR is left unassigned here, and then no input may be rewritten, not even the
  // empty string.
  KojiSettings unset;
  unset.KOJI_OUTER_PORT_ADDR = "https://x:1";
  unset.KOJI_OUTER_ADDR = "https://x";
  EXPECT_EQ(ReplaceKojiAddr(unset, "http://a/kojihub"), "http://a/kojihub");
  EXPECT_EQ(ReplaceKojiAddr(unset, ""), "");
}

}  // namespace
}  // namespace trel
