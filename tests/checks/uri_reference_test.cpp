// ParseUriReference: the generic syntax of RFC 3986, refusing exactly control
// characters, bad escapes, a bad host or port, a leading colon and a colon in
// the first segment of a relative path.

#include "checks/uri_reference.h"

#include <gtest/gtest.h>

namespace trel {
namespace {

struct UriCase {
  const char* text;
  bool parses;
};
void PrintTo(const UriCase& c, std::ostream* os) { *os << '"' << ::testing::PrintToString(std::string(c.text)) << '"'; }

class UriReference : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriReference, ParsesOrNot) {
  const Status s = ParseUriReference(GetParam().text);
  EXPECT_EQ(s.has_value(), GetParam().parses) << (s ? "" : s.error().what());
}

INSTANTIATE_TEST_SUITE_P(
    Absolute, UriReference,
    ::testing::Values(UriCase{"https://example.org/foo", true}, UriCase{"http://example.org:8080/a?b=c#d", true},
                      UriCase{"mailto:a@b.c", true}, UriCase{"a:b", true}, UriCase{"file:///x", true},
                      UriCase{"git+ssh://git@host/r.git", true}, UriCase{"http://h:/", true},
                      UriCase{"http://", true}, UriCase{"http://user:pa%20ss@host/", true},
                      UriCase{"http://[::1]:80/", true}, UriCase{"http://[fe80::1%25en0]/", true},
                      UriCase{"http://[v7.a:b]/", true}, UriCase{"http://例子.cn/中文 路径?q=a b", true},
                      UriCase{"http://%41bc/", true}, UriCase{"http://h/%E4%B8%AD", true},
                      UriCase{"https://h/a%2Fb?x=%ff#%20", true}, UriCase{"http://h:99999/", true}));

INSTANTIATE_TEST_SUITE_P(Relative, UriReference,
                         ::testing::Values(UriCase{"", true}, UriCase{"foo/bar", true}, UriCase{"/abs/path", true},
                                           UriCase{"//host/x", true}, UriCase{"///x", true}, UriCase{"?q=1", true},
                                           UriCase{"#frag", true}, UriCase{"./a:b", true}, UriCase{"a/b:c", true},
                                           UriCase{"example.org/foo", true}, UriCase{"1a/b", true}));

INSTANTIATE_TEST_SUITE_P(
    Refused, UriReference,
    ::testing::Values(
        // control characters
        UriCase{"http://h/\x01", false}, UriCase{"http://h/a\tb", false}, UriCase{"http://h/\x7f", false},
        UriCase{"https://example.org/foo\n", false}, UriCase{"#\x1b[31m", false},
        // escapes
        UriCase{"http://h/%zz", false}, UriCase{"http://h/%4", false}, UriCase{"http://h/a%", false},
        UriCase{"http://h/?q=%g1", false}, UriCase{"http://h/#%", false}, UriCase{"http://a%zz/", false},
        UriCase{"http://u%@h/", false}, UriCase{"mailto:%x", false}, UriCase{"foo%", false},
        // host
        UriCase{"http://exa mple.com/", false}, UriCase{"http://h^/", false}, UriCase{"http://h\\x/", false},
        UriCase{"http://[::1/", false}, UriCase{"http://[xyz]/", false}, UriCase{"http://[fe80::1%en0]/", false},
        UriCase{"http://[::1]x/", false}, UriCase{"http://a[b]/", false}, UriCase{"//h<>/", false},
        // port
        UriCase{"http://h:abc/", false}, UriCase{"http://h:80:90/", false}, UriCase{"http://[::1]:8a/", false},
        UriCase{"http://u@h@:x", false},
        // leading colon, colon in the first segment of a relative path
        UriCase{":foo", false}, UriCase{"://h/", false}, UriCase{"1a:b", false}, UriCase{"foo bar:baz", false},
        UriCase{"-x:y/z", false}));

}  // namespace
}  // namespace trel
