// The interpreter line of the client's script, read as the kernel reads it,
// and the launcher command built from it.

#include "koji/password_launch.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

struct LineCase {
  const char* name;
  std::string head;       // the script's first bytes
  const char* program;    // expected interpreter, or the error's end
  const char* argument;   // expected argument (nullptr: none)
  bool ok;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class InterpreterLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(InterpreterLines, AsTheKernelReadsThem) {
  const LineCase& c = GetParam();
  testing::TempDir dir("interpreter");
  const std::string script = (dir / "koji").string();
  testing::WriteFile(script, c.head);
  Result<ScriptInterpreter> got = ReadScriptInterpreter(script);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? got->program : got.error().what());
  if (!c.ok) {
    EXPECT_EQ(got.error().what(), "koji client " + script + ": " + c.program);
    return;
  }
  EXPECT_EQ(got->program, c.program);
  EXPECT_EQ(got->argument.has_value(), c.argument != nullptr);
  if (c.argument) EXPECT_EQ(*got->argument, c.argument);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, InterpreterLines,
    ::testing::Values(
        LineCase{"plain", "#!/usr/bin/python3\n# coding=utf-8\n", "/usr/bin/python3", nullptr, true},
        LineCase{"flags_as_one_argument", "#! /usr/bin/python3 -s -E \t\nimport sys\n", "/usr/bin/python3", "-s -E",
                 true},
        LineCase{"env", "#!/usr/bin/env python3\n", "/usr/bin/env", "python3", true},
        LineCase{"no_line_end", "#!/usr/bin/python2", "/usr/bin/python2", nullptr, true},
        LineCase{"not_a_script", "\x7f" "ELF\x02\x01", "no \"#!\" line naming its interpreter", nullptr, false},
        LineCase{"empty_line", "#!  \nx\n", "no interpreter on its \"#!\" line", nullptr, false},
        LineCase{"relative", "#!python3\n", "its interpreter python3 is not an absolute path", nullptr, false},
        LineCase{"too_long", "#!/usr/bin/" + std::string(300, 'p') + "\n",
                 "its \"#!\" line is longer than 256 bytes", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordLaunch, InterpreterRunsTheLauncherWithTheScriptAndThePasswordOnStandardInput) {
  testing::TempDir dir("launch");
  const std::string script = (dir / "koji").string();
  testing::WriteFile(script, "#!/usr/bin/python3 -s\n");
  Result<CmdOptions> launch = PasswordLaunch(script, {"--server=http://h/kojihub", "taskinfo"}, "pw");
  ASSERT_TRUE(launch) << launch.error().what();
  EXPECT_EQ(launch->Name, "/usr/bin/python3");
  EXPECT_EQ(launch->Args, (std::vector<std::string>{"-s", "-c", PasswordLauncherSource(), script,
                                                    "--server=http://h/kojihub", "taskinfo"}));
  EXPECT_EQ(launch->Input, "pw");
  EXPECT_EQ(PasswordLauncherSource().find('\n'), std::string::npos);

  EXPECT_FALSE(PasswordLaunch((dir / "missing").string(), {}, "pw"));
}

}  // namespace
}  // namespace trel
