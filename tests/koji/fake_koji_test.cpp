// The stand-in client reads its options and configuration files as the stock
// client does, so that no test passes with a login the real client would
// never make.

#include <gtest/gtest.h>

#include "exec/execute.h"
#include "koji/fake_koji.h"

namespace trel {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // "<conf>" stands for the path of the user configuration file
  const char* host_config;        // /etc/koji.conf; nullptr: the packaged one
  const char* user_config;        // written to <conf>; nullptr: none
  int exit_status;
  const char* output;  // a part of the output
  const char* login;   // the recorded login line; nullptr: the hub was never reached
};
// gtest calls this for failure messages, which then show the case name instead of the raw bytes of
// the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class StandInParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StandInParsing, LikeTheStockClient) {
  const ParseCase& c = GetParam();
  testing::FakeKoji koji;
  // The hub knows this account in every case, so a missing login comes from how the options were
  // read, not from an unknown user.
  koji.Account("bp-user", "pw");
  koji.Answer("taskinfo.out", "State: open\n");
  koji.Answer("rpmbuildbp.out", "4711\n");
  // An answer for one hub lies in a directory named after its URL, with the colon and each slash
  // turned into an underscore. "State: closed" therefore means the server came from a
  // configuration file.
  koji.Answer("http___cfg_kojihub/taskinfo.out", "State: closed\n");
  // Null keeps the packaged file the FakeKoji constructor wrote. An empty string is not null and
  // replaces it with an empty file, as profile_names_the_section needs.
  if (c.host_config) koji.HostConfig(c.host_config);
  const std::string conf = (koji.dir() / "user.conf").string();
  // With null the file is not created, yet its path can still be passed; config_file_must_exist
  // relies on that.
  if (c.user_config) koji.Answer("user.conf", c.user_config);
  std::vector<std::string> args;
  // The directory is new for each FakeKoji, so its path is not known when the table is built. Only
  // an argument equal to the whole placeholder option is replaced.
  for (const std::string& a : c.args) args.push_back(a == "--config=<conf>" ? "--config=" + conf : a);

  const CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = "koji", .Args = args}, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, c.exit_status) << run.output;
  EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
  const auto calls = koji.Calls();
  if (c.login) {
    ASSERT_EQ(calls.size(), 1u) << run.output;
    // The login line is the last element of a recorded call, after the arguments.
    EXPECT_EQ(calls[0].back(), c.login);
  } else {
    EXPECT_TRUE(calls.empty());
  }
}

// This looks like a complete login, but the cases show that the user in it is not taken: a command
// that must log in stops with a KeyError, and a plain taskinfo runs without a login.
const char* const kConfigLogin = "[koji]\nauthtype = password\nuser = bp-user\npassword = pw\n";

// Exit status 2 goes with refused options or configuration, 1 with a missing login key or an
// unknown command. Two cases name the same hub in the user file: profile_names_the_section passes
// no --server and gets closed, command_line_wins_over_the_file passes one and gets open.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandInParsing,
    ::testing::Values(
        // user and password keys are not among the reader's keys: a login
        // through a configuration file has no user.
        ParseCase{"config_file_login_has_no_user",
                  {"--server=http://h/kojihub", "--config=<conf>", "rpmbuildbp", "--", "tag", "a.src.rpm"},
                  nullptr, kConfigLogin, 1, "[ERROR] koji: KeyError: 'user'", nullptr},
        ParseCase{"config_file_login_on_a_read_command_is_anonymous",
                  {"--server=http://h/kojihub", "--config=<conf>", "taskinfo", "1"}, nullptr, kConfigLogin, 0,
                  "State: open", "login: none"},
        ParseCase{"config_file_login_forced_on_a_read_command_has_no_user",
                  {"--server=http://h/kojihub", "--config=<conf>", "--force-auth", "taskinfo", "1"}, nullptr,
                  kConfigLogin, 1, "[ERROR] koji: KeyError: 'user'", nullptr},
        ParseCase{"account_options_after_the_command",
                  {"--server=http://h/kojihub", "rpmbuildbp", "--user=bp-user", "--", "t", "p"}, nullptr, nullptr, 2,
                  "koji: error: no such option: --user", nullptr},
        ParseCase{"read_command_logs_in_only_when_forced",
                  {"--server=http://h/kojihub", "--user=bp-user", "--authtype=password", "taskinfo", "1"}, nullptr,
                  nullptr, 0, "State: open", "login: none"},
        ParseCase{"forced_login_without_a_password",
                  {"--server=http://h/kojihub", "--user=bp-user", "--authtype=password", "--force-auth", "taskinfo",
                   "1"},
                  nullptr, nullptr, 1, "[ERROR] koji: KeyError: 'password'", nullptr},
        ParseCase{"no_section_for_the_profile", {"--server=http://h/kojihub", "taskinfo", "1"},
                  "[kojihub]\nserver = http://cfg/kojihub\n", nullptr, 2,
                  "koji: error: no configuration for profile name: koji", nullptr},
        ParseCase{"config_file_must_exist", {"--server=http://h/kojihub", "--config=<conf>", "taskinfo", "1"},
                  nullptr, nullptr, 2, "can't be opened", nullptr},
        ParseCase{"profile_names_the_section", {"--config=<conf>", "--profile=other", "taskinfo", "1"}, "",
                  "[other]\nserver = http://cfg/kojihub\n", 0, "State: closed", "login: none"},
        ParseCase{"command_line_wins_over_the_file", {"--server=http://h/kojihub", "--config=<conf>", "taskinfo", "1"},
                  nullptr, "[koji]\nserver = http://cfg/kojihub\n", 0, "State: open", "login: none"},
        ParseCase{"typed_keys_are_checked", {"--config=<conf>", "taskinfo", "1"}, nullptr,
                  "[koji]\npoll_interval = soon\n", 2, "value for poll_interval config option must be a valid integer",
                  nullptr},
        ParseCase{"unknown_command", {"--server=http://h/kojihub", "no-such-command"}, nullptr, nullptr, 1,
                  "Unknown command: no-such-command", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The call itself succeeds and logs in, so the exit status does not reveal the leak; it is noted
// separately in the leaks file.
TEST(StandIn, PasswordOnTheCommandLineIsReportedAsALeak) {
  testing::FakeKoji koji;
  koji.Account("bp-user", "pw-on-the-line");
  koji.Answer("rpmbuildbp.out", "4711\n");
  const CommandOutput run = ExecuteWithTimeout(
      CmdOptions{.Name = "koji",
                 .Args = {"--server=http://h/kojihub", "--user=bp-user", "--password=pw-on-the-line", "rpmbuildbp",
                          "--", "t", "p"}},
      std::chrono::seconds(30));
  EXPECT_TRUE(run.ok()) << run.output;  // the stock client takes it
  ASSERT_EQ(koji.Calls().size(), 1u);
  EXPECT_EQ(koji.Calls()[0].back(), "login: bp-user");
  // Index 2 is the third argument as passed. The value is masked in the record, so printing the
  // calls on a failure does not show it.
  EXPECT_EQ(koji.Calls()[0][2], "--password=******");
  const std::filesystem::path leaks = koji.dir() / "leaks";
  EXPECT_NE(testing::ReadFile(leaks).find("the password on the command line"), std::string::npos);
  std::filesystem::remove(leaks);  // seen; the stand-in's own check would fail this test
}

}  // namespace
}  // namespace trel
