/*
 * Checks how fixed paths are placed under the root named by TREL_HOOK_ROOT, and how names from
 * outside are cut to their last element. The root is looked up at call time, so the first test
 * changes the variable between checks and clears it again at the end.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace trel {
namespace {

TEST(Paths, RootIsPutInFrontOfEveryFixedPath) {
  ::unsetenv("TREL_HOOK_ROOT");
  EXPECT_EQ(Paths::ConfigIni(), "/etc/quen-vardo/trel-hook/config.ini");
  EXPECT_EQ(Paths::HookDir(42), "/opt/files/trel/hook/42");
  ::setenv("TREL_HOOK_ROOT", "/tmp/private//", 1);
  // The slashes at the end of the root are dropped, so the joined path has no double slash.
  EXPECT_EQ(Paths::ConfigYaml(), "/tmp/private/etc/quen-vardo/trel-hook/config.yaml");
  EXPECT_EQ(Paths::HookDir(42), "/tmp/private/opt/files/trel/hook/42");
  EXPECT_EQ(Paths::LectotypeDir(), "/tmp/private/opt/files/vardo/appendix/lectotype");
  EXPECT_EQ(Paths::LogDir(), "./logs/hook");  // relative to the working directory either way
  ::unsetenv("TREL_HOOK_ROOT");
}

TEST(Paths, OutsideNamesKeepOnlyTheirLastElement) {
  struct Case {
    const char* name;
    bool backslash;
    const char* want;
  } cases[] = {
      {"foo-1.0-1.src.rpm", false, "foo-1.0-1.src.rpm"},
      {"../../etc/passwd", false, "passwd"},
      {"/abs/x.rpm", false, "x.rpm"},
      {"dir/", false, ""},
      {"..", false, ""},
      {"a/.", false, ""},
      {"c:\\up\\x.rpm", false, "c:\\up\\x.rpm"},
      {"c:\\up\\x.rpm", true, "x.rpm"},
      {"..\\..\\x.rpm", true, "x.rpm"},
      {"", false, ""},
  };
  // A name ending in a slash, "." or ".." gives an empty string, which callers must expect. A
  // backslash separates elements only when the flag is set.
  for (const Case& c : cases) EXPECT_EQ(LastPathElement(c.name, c.backslash), c.want) << c.name;
}

}  // namespace
}  // namespace trel
