/*
 * These tests pin what the lookup functions return for a match, for no match and for a failed
 * query. They seed rows with Exec, call the function on the fixture's pool, and compare the result
 * with literals or with values read back through Scalar. Several end by dropping the table, so
 * that the same call must report an error where an absent row gave a plain value. That drop has to
 * come last, since nothing after it can use the table. Where a function prints its statement or
 * error, the output is captured around the call.
 */
#include <regex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/bct.h"
#include "store/black_package.h"
#include "store/effect.h"
#include "store/koji.h"
#include "store/sensitive.h"
#include "store/xflow.h"
#include "store_fixture.h"

namespace trel {
namespace {

using testing::StoreTest;
using ReferenceTest = StoreTest;

TEST_F(ReferenceTest, BctRowOfTheProductOnly) {
  Exec("INSERT INTO trel_bct (package_name, product_id, product_name, bct) VALUES "
       "('bash', 2, 'p2', '1'), ('bash', 1, 'p1', '2'), ('bash', 1, 'p1', '3')");
  // Two rows match bash in product 1, and the lower id is the one wanted. It is read from the
  // table, so the test does not depend on how ids are numbered.
  const std::string first = Scalar("SELECT min(id) FROM trel_bct WHERE product_id = 1");
  auto found = CheckTrelBctByNameAndProductId(*db_, "bash", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::to_string(*found), first);

  // No match is a success holding 0, whether the product or the name is the part that differs.
  auto other_product = CheckTrelBctByNameAndProductId(*db_, "bash", 3);
  ASSERT_TRUE(other_product);
  EXPECT_EQ(*other_product, 0);
  auto unknown = CheckTrelBctByNameAndProductId(*db_, "zsh", 1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 0);

  Exec("DROP TABLE trel_bct");
  auto failed = CheckTrelBctByNameAndProductId(*db_, "bash", 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().what().find("trel_bct"), std::string::npos);
}

TEST_F(ReferenceTest, BlackListTellsListedNotFoundAndFailureApart) {
  // Two entries for one package still give a plain true.
  Exec("INSERT INTO trel_black_list (package_name, create_user) VALUES ('evil', 1), ('evil', 2)");
  auto listed = IsExitBlack(*db_, "evil");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(*listed);
  // Names must match exactly: "evi%" would hit under LIKE, and "EVIL" under a comparison that
  // ignores case.
  for (const char* name : {"good", "evi%", "EVIL", ""}) {
    auto missing = IsExitBlack(*db_, name);
    ASSERT_TRUE(missing) << name;
    EXPECT_FALSE(*missing) << name;
  }
  Exec("DROP TABLE trel_black_list");
  EXPECT_FALSE(IsExitBlack(*db_, "evil"));
}

TEST_F(ReferenceTest, SensitivePatternsLeaveOutDeletedRowsAndRefuseBadOnes) {
  Exec("INSERT INTO trel_sensitive (pattern) VALUES ('pass(word)?'), ('秘密')");
  // RE2 has no lookbehind, so compiling '(?<=x)y' would fail. The call succeeds only if deleted
  // rows are left out before compilation.
  Exec("INSERT INTO trel_sensitive (pattern, deleted_at) VALUES ('(?<=x)y', NOW()), ('deleted', NOW())");
  auto list = GetSensitivePatternList(*db_);
  ASSERT_TRUE(list);
  std::vector<std::string> sources;
  for (const auto& re : *list) sources.push_back(re->pattern());
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"pass(word)?", "秘密"}));
  for (const auto& re : *list) {
    if (re->pattern() == "秘密") {
      // PartialMatch looks for the pattern anywhere in the text, here in the middle of a longer
      // UTF-8 string.
      EXPECT_TRUE(RE2::PartialMatch("这是秘密文件", *re));
    }
  }

  Exec("INSERT INTO trel_sensitive (pattern) VALUES ('a(b')");
  // A pattern that does not compile is thrown as an exception, while a failed query comes back as
  // an error in the result, as the end of this test shows. Callers have to handle both.
  try {
    (void)GetSensitivePatternList(*db_);
    FAIL() << "a pattern that does not compile was accepted";
  } catch (const BadPatternError& e) {
    EXPECT_EQ(e.pattern(), "a(b");
    EXPECT_EQ(std::string(e.what()), "error parsing regexp: missing ): a(b: `a(b`");
  }

  Exec("DROP TABLE trel_sensitive");
  auto failed = GetSensitivePatternList(*db_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().what().find("trel_sensitive"), std::string::npos);
}

TEST_F(ReferenceTest, KojiAddrListLeavesOutTheExcludedAddress) {
  const std::string excluded = "http://10.0.0.9:80";
  // The excluded address is on two rows with different arch values, and both must go.
  Exec("INSERT INTO trel_koji_platform (addr, arch) VALUES ('http://10.0.0.1:8080', '[1,2]'), "
       "('http://10.0.0.9:80', '[1]'), ('http://10.0.0.2:8080', '[3]'), ('http://10.0.0.9:80', '[]')");
  auto addrs = GetKojiAddrList(*db_, excluded);
  ASSERT_TRUE(addrs);
  std::sort(addrs->begin(), addrs->end());
  EXPECT_EQ(*addrs, (std::vector<std::string>{"http://10.0.0.1:8080", "http://10.0.0.2:8080"}));
}

TEST_F(ReferenceTest, KojiTaskIdNeedsTwoRowsAndATaskRow) {
  // Adds a row for workflow 9; the defaults match the address and name that the first lookups ask
  // for.
  auto add = [&](const char* type, const char* task_id, const char* ip = "http://k:80", const char* name = "a") {
    Exec(fmt::format("INSERT INTO trel_kojilist (xflow_id, type, ip, task_id, src_name) VALUES (9, '{}', '{}', '{}', "
                     "'{}')",
                     type, ip, task_id, name));
  };
  add("task", "100");
  EXPECT_EQ(GetkojiByXflowIdAndKojiIpAndSrpmName(*db_, 9, "http://k:80", "a").value(), "");  // one row only
  // A row from another address does not count towards the two, so the answer stays empty.
  add("task", "100", "http://other:80");
  EXPECT_EQ(GetkojiByXflowIdAndKojiIpAndSrpmName(*db_, 9, "http://k:80", "a").value(), "");
  // Now two rows match and one of them is a task, so its id 100 is returned. The build row counts
  // towards the two but never supplies the id.
  add("build", "200");
  EXPECT_EQ(GetkojiByXflowIdAndKojiIpAndSrpmName(*db_, 9, "http://k:80", "a").value(), "100");
  // With two task rows, the later one wins.
  add("task", "300");
  EXPECT_EQ(GetkojiByXflowIdAndKojiIpAndSrpmName(*db_, 9, "http://k:80", "a").value(), "300");
  add("build", "1", "http://k:80", "b");
  add("build", "2", "http://k:80", "b");
  EXPECT_EQ(GetkojiByXflowIdAndKojiIpAndSrpmName(*db_, 9, "http://k:80", "b").value(), "");  // no task row
  Exec("DROP TABLE trel_kojilist");
  ::testing::internal::CaptureStdout();  // the failed statement is printed
  auto failed = GetkojiByXflowIdAndKojiIpAndSrpmName(*db_, 9, "http://k:80", "a");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  // SQLSTATE 42P01 is PostgreSQL's code for an undefined table.
  EXPECT_EQ(failed.error().what(), "ERROR: relation \"trel_kojilist\" does not exist (SQLSTATE 42P01)");
  // A caller that falls back with value_or gets the same empty text as for a task that was not
  // found.
  EXPECT_EQ(failed.value_or(""), "");
}

TEST_F(ReferenceTest, EffectInsertsOnceThenReplacesTheList) {
  EffectList record;
  record.XflowId = 4;
  record.BuildPackage = "bash-5.1-1";
  record.Tag = "dist-1";
  record.TagAction = "add";
  record.Arch = "x86_64";
  // The quote inside the second element has to be escaped for the list to be valid JSON.
  record.EffectList = {"a", "b\"c"};
  ASSERT_TRUE(InsertEffect(*db_, record));
  // The other fields are unchanged, so this call updates the stored row. The list is replaced, not
  // extended: the result is ["z"] alone.
  record.EffectList = {"z"};
  ASSERT_TRUE(InsertEffect(*db_, record));
  EXPECT_EQ(Scalar("SELECT count(*) FROM trel_effectlist"), "1");
  EXPECT_EQ(Scalar("SELECT effect_list::text FROM trel_effectlist"), "[\"z\"]");
  EXPECT_EQ(Scalar("SELECT (update_time >= create_time)::text FROM trel_effectlist"), "true");

  // Arch is part of what identifies a record, so a new value adds a second row.
  record.Arch = "aarch64";
  ASSERT_TRUE(InsertEffect(*db_, record));
  EXPECT_EQ(Scalar("SELECT count(*) FROM trel_effectlist"), "2");

  Exec("DROP TABLE trel_effectlist");
  EXPECT_FALSE(InsertEffect(*db_, record));
}

TEST_F(ReferenceTest, CommitTypeIsTheLastRowOrZero) {
  EXPECT_EQ(GetCommitTypeByXflowId(*db_, 3).value(), 0);
  // Workflow 3 has two rows and the later value, 2, is returned. The NULL of workflow 4 reads as
  // 0, just like a workflow with no rows.
  Exec("INSERT INTO trel_stocklist (xflow_id, commit_type) VALUES (3, 1), (3, 2), (4, NULL)");
  EXPECT_EQ(GetCommitTypeByXflowId(*db_, 3).value(), 2);
  EXPECT_EQ(GetCommitTypeByXflowId(*db_, 4).value(), 0);
  Exec("DROP TABLE trel_stocklist");
  ::testing::internal::CaptureStdout();
  auto failed = GetCommitTypeByXflowId(*db_, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.value_or(0), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: relation \"trel_stocklist\" does not exist (SQLSTATE 42P01)\n"), std::string::npos);
}

TEST_F(ReferenceTest, UserAndTypeOfAWorkflowWithMissingValuesAsZero) {
  Exec("INSERT INTO trel_xflow (id, type, user_id) VALUES (1, 'lectotype', 527), (2, NULL, NULL)");
  ::testing::internal::CaptureStdout();
  XflowUserAndType one = GetUserIdAndTypeByXflowId(*db_, 1).value();
  const std::string traced = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(one.UserId, 527);
  EXPECT_EQ(one.Type, "lectotype");
  // The trace line carries the row count and the statement; only that fragment is matched.
  EXPECT_NE(traced.find("[rows:1] SELECT user_id, type FROM trel_xflow"), std::string::npos) << traced;

  XflowUserAndType nulls = GetUserIdAndTypeByXflowId(*db_, 2).value();
  EXPECT_EQ(nulls.UserId, 0);
  EXPECT_EQ(nulls.Type, "");
  // A missing workflow is not an error and looks the same as one whose columns are NULL.
  XflowUserAndType missing = GetUserIdAndTypeByXflowId(*db_, 3).value();
  EXPECT_EQ(missing.UserId, 0);
  EXPECT_EQ(missing.Type, "");
}

TEST_F(ReferenceTest, FailedWorkflowReadIsPrintedAndReturned) {
  Exec("DROP TABLE trel_xflow");
  ::testing::internal::CaptureStdout();  // the failed statement is printed
  ::testing::internal::CaptureStderr();
  auto failed = GetUserIdAndTypeByXflowId(*db_, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "ERROR: relation \"trel_xflow\" does not exist (SQLSTATE 42P01)");
  // The time of the log line varies, so only its shape is checked: a date with slashes, then eight
  // digits or colons, as in 12:34:56.
  EXPECT_TRUE(std::regex_search(
      err, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ERROR: relation \"trel_xflow\" does not exist")))
      << err;
}

}  // namespace
}  // namespace trel
