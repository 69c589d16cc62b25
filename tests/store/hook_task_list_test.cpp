/*
 * Checks the two outward forms of a hook task row: the JSON that nlohmann::json writes and reads,
 * and the one-line text made by FormatRow. SampleRow supplies a row with several fields left
 * empty, which the cases use whole or blank out further. FormatRow also serves as the comparison
 * after a JSON round trip, since it puts the fields of a row into one string.
 */
#include "store/hook_task_list.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace trel {
namespace {

HookTaskList SampleRow() {
  HookTaskList row;
  row.Id = 12;
  row.TaskId = "t1";
  row.Status = "ready";
  row.XflowType = "tmphook";
  row.XflowId = 42;
  row.HookId = "HookRpmLintCheck";
  row.SrpmName = "a-1.0-1.src.rpm";
  row.ProductId = 3;
  row.Branch = "main";
  // The zones differ, so the output has to bring both to +08:00: 06:07:10Z is written as
  // 14:07:10+08:00.
  row.CreatedAt = *ParseTimeRfc3339("2024-03-05T14:07:09.1234+08:00");
  row.UpdatedAt = *ParseTimeRfc3339("2024-03-05T06:07:10Z");
  return row;
}

TEST(HookTaskListJson, IdAsStringTimesInShanghaiAndFieldOrder) {
  nlohmann::ordered_json j = SampleRow();
  EXPECT_EQ(j.dump(),
            R"({"id":"12","task_id":"t1","status":"ready","xflow_type":"tmphook","xflow_id":42,)"
            R"("hook_id":"HookRpmLintCheck","hook_level":"","hook_result":"","hook_msg":"","hook_details":"",)"
            R"("gerrit_info":"","koji_addr":"","tag":"","tag_action":"","tag_koji":"","srpm_name":"a-1.0-1.src.rpm",)"
            R"("product_id":3,"hash_method":"","hash_value":"","remark":"","is_commerce":"","branch":"main",)"
            R"("create_time":"2024-03-05T14:07:09.1234+08:00","update_time":"2024-03-05T14:07:10+08:00"})");

  HookTaskList back = j.get<HookTaskList>();
  EXPECT_EQ(FormatRow(back), FormatRow(SampleRow()));
  // Plain json sorts its keys while ordered_json keeps them as written, so reading must not depend
  // on key order.
  nlohmann::json plain = SampleRow();
  EXPECT_EQ(FormatRow(plain.get<HookTaskList>()), FormatRow(SampleRow()));
}

TEST(HookTaskListJson, AbsentIdAndZeroTimesAreLeftOut) {
  HookTaskList row = SampleRow();
  row.Id.reset();
  row.CreatedAt = {};
  row.UpdatedAt = {};
  nlohmann::json j = row;
  EXPECT_FALSE(j.contains("id"));
  EXPECT_FALSE(j.contains("create_time"));
  EXPECT_FALSE(j.contains("update_time"));
  HookTaskList back = j.get<HookTaskList>();
  EXPECT_FALSE(back.Id);
  EXPECT_EQ(back.CreatedAt, HookTaskList::Clock::time_point{});
}

TEST(HookTaskListJson, ReadsNumbersNullsAndRefusesBadValues) {
  // The types are the reverse of what is written: id comes as a number and xflow_id as a string.
  auto row = nlohmann::json::parse(R"({"id":7,"xflow_id":"9","status":null,"create_time":"2024-01-01T00:00:00Z"})")
                 .get<HookTaskList>();
  EXPECT_EQ(row.Id, 7);
  EXPECT_EQ(row.XflowId, 9);
  EXPECT_EQ(row.Status, "");
  EXPECT_EQ(FormatTimeRfc3339(row.CreatedAt), "2024-01-01T08:00:00+08:00");

  // Each of these must throw instead of leaving a default. 30 February has the right shape but is
  // no date.
  for (const char* bad : {R"({"id":"x"})", R"({"create_time":"2024-01-01 00:00:00"})", R"({"xflow_id":"1e3"})",
                          R"({"status":5})", R"({"create_time":"2024-02-30T00:00:00Z"})"}) {
    EXPECT_ANY_THROW(nlohmann::json::parse(bad).get<HookTaskList>()) << bad;
  }
}

TEST(HookTaskListText, AllFieldsInOrderInBraces) {
  HookTaskList row = SampleRow();
  EXPECT_EQ(FormatRow(row),
            "{12 t1 ready tmphook 42 HookRpmLintCheck          a-1.0-1.src.rpm 3     main "
            "2024-03-05 14:07:09.1234 +0800 CST 2024-03-05 14:07:10 +0800 CST}");
  row.Id.reset();
  row.UpdatedAt = {};
  const std::string text = FormatRow(row);
  // Seven characters cover the brace, the five of <nil> and the space.
  EXPECT_EQ(text.substr(0, 7), "{<nil> ");
  EXPECT_NE(text.find("0001-01-01 00:00:00 +0000 UTC}"), std::string::npos);
}

}  // namespace
}  // namespace trel
