// GET /hook/query over real HTTP against the real database.
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "api_server.h"
#include "support/log_capture.h"

namespace trel {
namespace {

using QueryHookTest = testing::ApiServerTest;

// Two rows belong to workflow 9001 and one to 9002, so the expected size of 2 shows that the query
// filters by workflow id and still returns rows of different statuses.
TEST_F(QueryHookTest, AnswersEveryRowOfTheWorkflowInBriefForm) {
  db_.Exec(
      "insert into trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_result, hook_details, "
      "srpm_name, koji_addr, create_time, update_time) values "
      "('t1', 'closed', 'stock', 9001, 'HookSpecFileCheck', '通过', 'ok <&>', 'a-1-1.src.rpm', 'k', now(), now()), "
      "('t2', 'failed', 'stock', 9001, 'HookSpecSudoCheck', '未通过', '', 'a-1-1.src.rpm', 'k', now(), now()), "
      "('t3', 'open', 'stock', 9002, 'HookBCTCheck', '', '', 'b-1-1.src.rpm', 'k', now(), now())");
  auto res = Client().Get("/hook/query?id=9001");
  ASSERT_TRUE(res);
  auto body = Body(res);
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["message"], "成功");
  // These two checks are fatal because the code below indexes data[0], which needs a non-empty
  // array.
  ASSERT_TRUE(body["data"].is_array());
  ASSERT_EQ(body["data"].size(), 2u);
  std::vector<std::string> keys;
  for (auto it = body["data"][0].begin(); it != body["data"][0].end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order of the keys as well as their names. The order is not
  // alphabetical, so Body has to keep the keys as the server sent them.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "xflow_id", "xflow_type", "status", "hook_id", "hook_result",
                                            "hook_details", "srpm_name"}));
  // Hook ids are gathered in a set, and the details are checked by hook id, so the test does not
  // depend on the order of the rows.
  std::set<std::string> hooks;
  for (const auto& row : body["data"]) {
    EXPECT_TRUE(row["id"].is_number_integer());
    EXPECT_EQ(row["xflow_id"], 9001);
    EXPECT_EQ(row["xflow_type"], "stock");
    EXPECT_EQ(row["srpm_name"], "a-1-1.src.rpm");
    hooks.insert(row["hook_id"].get<std::string>());
    if (row["hook_id"] == "HookSpecFileCheck") {
      EXPECT_EQ(row["status"], "closed");
      EXPECT_EQ(row["hook_result"], "通过");
      // The comparison is made after JSON parsing, so the characters must survive the round trip
      // however the server escapes them on the wire.
      EXPECT_EQ(row["hook_details"], "ok <&>");
    }
  }
  EXPECT_EQ(hooks, (std::set<std::string>{"HookSpecFileCheck", "HookSpecSudoCheck"}));
}

TEST_F(QueryHookTest, ErrorsAndEmptyAnswers) {
  struct Case {
    const char* target;
    int code;
    const char* message;
    const char* msg;  // the database's own text stays in the log
  } cases[] = {
      {"/hook/query?id=123456", 0, "成功", ""},                           // no rows: data null
      {"/hook/query?id=abc", 10, "查询任务：abc 失败", "database error"},  // the database refuses the number
      {"/hook/query", 10, "查询任务： 失败", "database error"},             // no id at all
      {"/hook/query?id=1%20or%201%3D1", 10, "查询任务：1 or 1=1 失败", "database error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Client().Get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto body = Body(res);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_TRUE(body["data"].is_null());
    EXPECT_EQ(body["msg"], c.msg);
  }
}

TEST_F(QueryHookTest, ADatabaseThatIsGoneIsNotNamedToTheClient) {
  // A pool whose database goes away: the server's address and PostgreSQL's
  // words go to the log, the client reads the fixed texts.
  const std::string name = "trel_query_gone_" + std::to_string(::getpid());
  db_.Exec("drop database if exists " + name);
  db_.Exec("create database " + name);
  auto gone = Db::Open(fmt::format("host={} port={} user={} dbname={}", db_.host(), db_.port(), db_.user(), name));
  ASSERT_TRUE(gone) << gone.error().what();
  db_.Exec("drop database " + name + " with (force)");
  auto saved = services_.db;
  services_.db = *gone;
  testing::LogCapture log;
  auto res = Client().Get("/hook/query?id=1");
  services_.db = saved;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"code":10,"data":null,"message":"查询任务：1 失败","msg":"database error"})");
  EXPECT_TRUE(log.Contains(name)) << log.text();
}

// The same row through the JSON library, the reference for its text.
nlohmann::ordered_json LibraryJson(const HookBriefResult& brief) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = brief.Id ? nlohmann::ordered_json(*brief.Id) : nlohmann::ordered_json(nullptr);
  j["xflow_id"] = brief.XflowId;
  j["xflow_type"] = brief.XflowType;
  j["status"] = brief.Status;
  j["hook_id"] = brief.HookId;
  j["hook_result"] = brief.HookResult;
  j["hook_details"] = brief.HookDetails;
  j["srpm_name"] = brief.SrpmName;
  return j;
}

TEST(QueryAnswerText, IsWhatTheJsonLibraryWrites) {
  // The query's answer is written without the library; every byte a row
  // may hold must come out as the library's dump would write it.
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::string texts[] = {
      "",
      "plain",
      "通过 ✓ 😀",
      "quote \" backslash \\ slash / tab \t line\nfeed \r \b \f \x01 \x1f \x7f",
      std::string("nul \0 inside", 13),
      "cut \xe9\x80 utf-8 \xff\xfe and overlong \xc0\xaf and surrogate \xed\xa0\x80",
      every_byte,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    HookBriefResult brief{std::nullopt, -7, text, text, text, text, text, text};
    for (const auto id : {std::optional<int64_t>(), std::optional<int64_t>(int64_t{1} << 62)}) {
      brief.Id = id;
      std::string written;
      AppendJson(written, brief);
      EXPECT_EQ(written, LibraryJson(brief).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
  }
}

TEST_F(QueryHookTest, AnUploadIsVisibleThroughTheQuery) {
  auto up = Upload("HookSpecFileCheck,HookSpecSudoCheck", "dir/q-1.0-1.src.rpm", "content");
  ASSERT_TRUE(up);
  // The upload returns its id as a JSON string, while the query returns xflow_id as a number,
  // hence the std::to_string below.
  const std::string id = Body(up)["data"];
  auto res = Client().Get("/hook/query?id=" + id);
  ASSERT_TRUE(res);
  auto body = Body(res);
  // The type field named two hooks separated by a comma, and each became its own row.
  ASSERT_EQ(body["data"].size(), 2u);
  for (const auto& row : body["data"]) {
    EXPECT_EQ(std::to_string(row["xflow_id"].get<int64_t>()), id);
    EXPECT_EQ(row["xflow_type"], "tmphook");
    EXPECT_EQ(row["status"], "ready");
    EXPECT_EQ(row["srpm_name"], "q-1.0-1.src.rpm");
  }
}

}  // namespace
}  // namespace trel
