/*
 * Table-driven checks for splitting package file names and for dropping epochs from them. A row
 * pairs an input with its expected result, and in the two parser tables a null name marks an input
 * that must be refused with the kBad text. The paths are plain strings; no file is opened.
 */
#include "pkg/package_name.h"

#include <gtest/gtest.h>

namespace trel {
namespace {

constexpr const char* kBad = "源码包名称存在问题，解析失败";

// The name is what remains of the last path component once its last two dash-separated parts are
// cut, so a-b-c-1.2-3.el8.x86_64.rpm gives a-b-c. An empty version still counts, as in foo--1, but
// a single dash is refused.
TEST(PackageNameTest, RpmNameParse) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: error
  } cases[] = {
      {"/x/foo-bar-1.0-1.src.rpm", "foo-bar"},
      {"foo-1.0-1", "foo"},
      {"a-b-c-1.2-3.el8.x86_64.rpm", "a-b-c"},
      {"/opt/files/trel/tmp/src/42/python-six-1.16.0-3.src.rpm", "python-six"},
      {"dir/with-dash/foo-1.0-1.src.rpm", "foo"},
      {"foo-1.0-1.src.rpm/", "foo"},
      {"foo--1", "foo"},
      {"foo-1.0.rpm", nullptr},
      {"pkg-1.0", nullptr},
      {"/x/y-1/pkg", nullptr},
      {"", nullptr},
      {"/", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> r = RpmNameParse(c.path);
    if (c.name) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.name) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().what(), kBad);
    }
  }
}

// hello_2.10-3_amd64.deb is refused because it has a single dash; underscores do not separate
// parts.
TEST(PackageNameTest, DebNameParse) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: error
    const char* version;
  } cases[] = {
      {"hello-world-2.10-3.deb", "hello-world", "2.10"},
      {"foo-1.0-1", "foo", "1.0"},
      {"/opt/x/7/bar-2.0-3.deb", "bar", "2.0"},
      {"bar-2.0.deb", nullptr, nullptr},
      {"hello_2.10-3_amd64.deb", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result<DebName> r = DebNameParse(c.path);
    if (c.name) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->Name, c.name);
      EXPECT_EQ(r->Version, c.version);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().what(), kBad);
    }
  }
}

// Digits and a colon right after a dash are dropped wherever they occur, also repeatedly:
// a-1:2:3-4 becomes a-3-4.
TEST(PackageNameTest, RemoveEpoch) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"foo-1:2.0-1.deb", "foo-2.0-1.deb"},
      {"bar-1:2.0-3.deb", "bar-2.0-3.deb"},
      {"name-12:2.0-1.src.rpm", "name-2.0-1.src.rpm"},
      {"a-1:2:3-4", "a-3-4"},
      {"x-1:2.0-3:4", "x-2.0-4"},
      {"no-epoch-1.0-1.src.rpm", "no-epoch-1.0-1.src.rpm"},
      {"weird-:1.0", "weird-:1.0"},  // a colon after no digits stays
      {"v1a:1", "v1a:1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveEpoch(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace trel
