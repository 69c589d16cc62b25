// The web page's files and the read-only JSON behind it, over real HTTP on a
// fresh database: what each answer holds, that the counts and lists read
// only what they should, and that a database without the page's indexes
// (not migrated) gives the same answers.

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api/ui_page.h"
#include "api_server.h"
#include "checks/check_list.h"

namespace trel {
namespace {

using testing::ApiServerTest;
using RouteJson = nlohmann::ordered_json;

// Runs the real HTTP server against a database whose rows each test plants with chosen ages, then
// compares the answers with values worked out from those ages. AddRow writes straight into
// trel_hook_task_list and returns the id that later expectations name; Get makes the request and
// checks the status and headers shared by the JSON routes. A refused or failed read still arrives
// as HTTP 200, with the error in the body's "code", so Get serves the error cases too. Tests that
// compare runs with and without the page's indexes must do the indexed run first, because
// DropPageIndexes is not undone.
class UiRoutes : public ApiServerTest {
 protected:
  // A row of workflow `xflow` created `created_ago` and last written
  // `updated_ago` seconds ago; its id.
  int64_t AddRow(int64_t xflow, const std::string& package, const std::string& hook, const std::string& status,
                 const std::string& result, int created_ago, int updated_ago, const std::string& details = "") {
    // Both ages are taken from the database's own NOW(), so the test process's clock plays no
    // part. The values are pasted into the SQL text as they are: an argument must not hold a
    // single quote.
    return std::stoll(db_.Scalar(fmt::format(
        "insert into trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_result, "
        "hook_details, srpm_name, create_time, update_time) values ('t', '{}', 'stock', {}, '{}', '{}', '{}', '{}', "
        "NOW() - INTERVAL '{} seconds', NOW() - INTERVAL '{} seconds') returning id",
        status, xflow, hook, result, details, package, created_ago, updated_ago)));
  }

  RouteJson Get(const std::string& path) {
    httplib::Result res = Client().Get(path.c_str());
    EXPECT_TRUE(res) << path;
    // Without a response there is nothing to dereference, so the caller gets a JSON null. The
    // checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    return RouteJson::parse(res->body);
  }

  static RouteJson CheckNamed(const RouteJson& overview, const std::string& name) {
    for (const RouteJson& c : overview["data"]["checks"]) {
      if (c["check"] == name) return c;
    }
    // Indexing this null temporary gives null again, so comparing an absent check with expected
    // counts fails the expectation instead of throwing.
    return nullptr;
  }

  // As the database was before db/migrations/002_overview.sql.
  void DropPageIndexes() {
    // There is no "if exists", so a second call on the same database would be an SQL error; the
    // loops call this in their last pass only.
    db_.Exec("drop index trel_hook_task_list_verdicts; drop index trel_hook_task_list_not_passed");
  }

  static std::string SourceFile(const std::string& name) {
    // Binary mode keeps the bytes as they are on disk for an exact comparison. A file that cannot
    // be opened gives an empty string.
    std::ifstream in(std::string(TREL_SOURCE_DIR) + "/src/api/ui/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(UiRoutes, PageFilesAreServedAsWrittenUnderAPolicyOfOwnScriptsOnly) {
  const struct {
    const char* path;
    const char* file;
    const char* type;
  } kFiles[] = {
      {"/ui/", "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/ui/app.css", "app.css", "text/css; charset=utf-8"},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    httplib::Result res = Client().Get(f.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, SourceFile(f.file));
    EXPECT_EQ(res->get_header_value("Content-Type"), f.type);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kUiContentSecurityPolicy);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // Same origin needs no CORS answer: a request without Origin gets none.
  EXPECT_FALSE(Client().Get("/ui/")->has_header("Access-Control-Allow-Origin"));

  // The client does not follow the redirect, so the 301 itself can be checked.
  httplib::Result bare = Client().Get("/ui");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/ui/");
  // Paths are matched exactly, not as patterns.
  for (const char* other : {"/ui/appXjs", "/ui/index.html", "/ui/../hook/query", "/ui/app.js.map"}) {
    // "/ui/appXjs" would match if the dot of "/ui/app.js" were a wildcard, "/ui/app.js.map" if a
    // prefix were enough, and the path with ".." if it were folded into "/hook/query".
    EXPECT_EQ(Client().Get(other)->status, 404) << other;
  }
}

TEST_F(UiRoutes, OverviewCountsEachChecksVerdictsOfTheLastHourAndDay) {
  // Ages are set against 3600 and 86400 seconds: 600 falls in both windows, 10800 in the day only
  // and 180000 in neither, which gives 1 passed for the hour and 2 for the day. They lie far from
  // the edges, so a slow run does not move a row across one.
  AddRow(1, "a.src.rpm", "HookBCTCheck", "closed", "通过", 700, 600);
  AddRow(1, "a.src.rpm", "HookBCTCheck", "closed", "通过", 11000, 10800);
  AddRow(1, "a.src.rpm", "HookBCTCheck", "closed", "通过", 200000, 180000);  // two days ago
  AddRow(1, "a.src.rpm", "HookBCTCheck", "failed", "未通过", 400, 300);
  // A verdict asking for manual review counts as not_passed: with the row above it makes 2 for the
  // day, but only 1 for the hour, as 7200 is past 3600.
  AddRow(1, "a.src.rpm", "HookBCTCheck", "failed", "需要人工审核", 7300, 7200);
  AddRow(2, "b.src.rpm", "HookRpmlintCheck", "failed", "执行失败", 100, 60);
  AddRow(2, "b.src.rpm", "HookRpmlintCheck", "canceled", "超时", 9000, 5000);
  AddRow(2, "b.src.rpm", "HookSpecFileCheck", "running", "", 100, 10);
  AddRow(2, "b.src.rpm", "HookSpecFileCheck", "failed", "", 100, 10);  // step one retrying: no verdict
  AddRow(3, "c.src.rpm", "HookFromAnotherRelease", "closed", "通过", 100, 10);

  const auto counts = [](int passed, int not_passed, int failed_to_run, int timed_out) {
    // ordered_json compares objects key by key in sequence, so the answer must also give the four
    // counts in this order.
    return RouteJson{{"passed", passed}, {"not_passed", not_passed}, {"failed_to_run", failed_to_run},
                {"timed_out", timed_out}};
  };
  // The rows and expectations are the same in both passes; only the indexes differ.
  for (const bool migrated : {true, false}) {
    SCOPED_TRACE(migrated ? "with the page's indexes" : "without them");
    if (!migrated) DropPageIndexes();
    const RouteJson overview = Get("/hook/overview");
    EXPECT_EQ(overview["code"], 0);
    EXPECT_EQ(overview["message"], "成功");
    const RouteJson& data = overview["data"];
    EXPECT_EQ(data["health"]["status"], "ok");
    EXPECT_TRUE(data["steps"].is_null());  // no task system in this server
    EXPECT_TRUE(data["db_pool"].is_object());

    EXPECT_EQ(CheckNamed(overview, "HookBCTCheck")["last_hour"], counts(1, 1, 0, 0));
    EXPECT_EQ(CheckNamed(overview, "HookBCTCheck")["last_day"], counts(2, 2, 0, 0));
    EXPECT_EQ(CheckNamed(overview, "HookRpmlintCheck")["last_hour"], counts(0, 0, 1, 0));
    EXPECT_EQ(CheckNamed(overview, "HookRpmlintCheck")["last_day"], counts(0, 0, 1, 1));
    // Neither row of this check has a verdict, yet the check is still listed, with zeros.
    EXPECT_EQ(CheckNamed(overview, "HookSpecFileCheck")["last_day"], counts(0, 0, 0, 0));

    // Every check of the service in its order, then the hook ids it does not know.
    std::vector<std::string> names;
    for (const RouteJson& c : data["checks"]) names.push_back(c["check"]);
    // The macro turns each entry of the check list into a quoted name and a comma, so a check
    // added to that list is expected here without an edit.
    const std::vector<std::string> expected = {
#define TREL_TEST_CHECK_NAME(name, kind) #name,
        TREL_CHECK_LIST(TREL_TEST_CHECK_NAME)
#undef TREL_TEST_CHECK_NAME
        "HookFromAnotherRelease"};
    EXPECT_EQ(names, expected);
  }
}

TEST_F(UiRoutes, FailuresListTheNewestRowsThatDidNotPassUpToTheLimit) {
  std::string wide;
  // Each character is three bytes in UTF-8, so the text is 300 characters but 900 bytes.
  for (int i = 0; i < 300; ++i) wide += "错";
  // All rows share one creation age, and the update ages do not follow the order of insertion.
  // Newest update first gives 100, 300, 600, 800, whereas descending ids would put the 300 row
  // ahead of the 100 one.
  const int64_t oldest = AddRow(10, "a.src.rpm", "HookBCTCheck", "failed", "未通过", 900, 800);
  const int64_t timed_out = AddRow(11, "b.src.rpm", "HookRpmlintCheck", "canceled", "超时", 900, 600);
  const int64_t newest = AddRow(2133185594963005440, "<b>c</b>.src.rpm", "HookSensitiveCheck", "failed", "未通过",
                                900, 100, wide);
  const int64_t failed_to_run = AddRow(12, "d.src.rpm", "HookFortifyCheck", "failed", "执行失败", 900, 300);
  // These three were updated more recently than any failure, so they would head the list if they
  // were not filtered out.
  AddRow(13, "e.src.rpm", "HookBCTCheck", "closed", "通过", 900, 50);      // passed
  AddRow(14, "f.src.rpm", "HookBCTCheck", "running", "", 900, 40);        // no verdict yet
  AddRow(15, "g.src.rpm", "HookBCTCheck", "failed", "", 900, 30);         // step one retrying

  for (const bool migrated : {true, false}) {
    SCOPED_TRACE(migrated ? "with the page's indexes" : "without them");
    if (!migrated) DropPageIndexes();
    const RouteJson all = Get("/hook/failures");
    ASSERT_EQ(all["code"], 0);
    std::vector<int64_t> ids;
    for (const RouteJson& r : all["data"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<int64_t>{newest, failed_to_run, timed_out, oldest}));

    const RouteJson first = all["data"][0];
    EXPECT_EQ(first["xflow_id"], "2133185594963005440");  // as text: past a browser's exact integers
    EXPECT_EQ(first["srpm_name"], "<b>c</b>.src.rpm");
    EXPECT_EQ(first["verdict"], "not_passed");
    // The cut counts characters, not bytes: 600 bytes remain. A cut at 200 bytes would split the
    // 67th character, since 66 of them take 198.
    EXPECT_EQ(first["details"], wide.substr(0, 200 * 3));  // 200 characters
    EXPECT_EQ(all["data"][1]["verdict"], "failed_to_run");
    EXPECT_EQ(all["data"][2]["verdict"], "timed_out");

    const RouteJson two = Get("/hook/failures?limit=2");
    // Asserted before element 1 is read; the limit must keep the newest rows, not just any two.
    ASSERT_EQ(two["data"].size(), 2u);
    EXPECT_EQ(two["data"][1]["id"], failed_to_run);
  }
  // 0 and 101 are refused for their range, "5x" for what follows the digit. An empty value is
  // refused too, not taken as the parameter being left out.
  for (const char* bad : {"0", "101", "abc", "5x", "", "-3"}) {
    const RouteJson answer = Get(std::string("/hook/failures?limit=") + bad);
    EXPECT_EQ(answer["code"], 10) << bad;
    EXPECT_EQ(answer["message"], "参数解析失败") << bad;
    EXPECT_TRUE(answer["data"].is_null()) << bad;
  }
}

TEST_F(UiRoutes, WorkflowViewGivesEveryRowWithItsTimesUntilTheWorkflowFinishes) {
  const int64_t xflow = 2133185594963005440;
  const int64_t done = AddRow(xflow, "a-1.0-1.src.rpm", "HookBCTCheck", "closed", "通过", 600, 240, "ok");
  const int64_t running = AddRow(xflow, "a-1.0-1.src.rpm", "HookRpmlintCheck", "running", "", 600, 90);
  AddRow(xflow, "b-1.0-1.src.rpm", "HookBCTCheck", "failed", "未通过", 600, 500);
  // The ids differ by one, which a double cannot tell apart at this size, so a lookup that went
  // through floating point would bring this row in.
  AddRow(xflow + 1, "other.src.rpm", "HookBCTCheck", "running", "", 10, 5);  // another workflow

  const std::string path = fmt::format("/hook/workflow?id={}", xflow);
  RouteJson answer = Get(path);
  ASSERT_EQ(answer["code"], 0);
  RouteJson data = answer["data"];
  EXPECT_EQ(data["xflow_id"], std::to_string(xflow));
  EXPECT_FALSE(data["finished"]);
  EXPECT_FALSE(data["truncated"]);
  ASSERT_EQ(data["rows"].size(), 3u);
  const RouteJson first = data["rows"][0];
  EXPECT_EQ(first["id"], done);
  EXPECT_EQ(first["srpm_name"], "a-1.0-1.src.rpm");
  EXPECT_EQ(first["hook_details"], "ok");
  // Created 600 and updated 240 seconds ago: 600 - 240 = 360.
  EXPECT_NEAR(first["elapsed_seconds"].get<double>(), 360, 2);  // creation to verdict
  // The time depends on the clock, so only the length of the format is compared, 20 characters.
  EXPECT_EQ(first["create_time"].get<std::string>().size(), std::string("2027-01-04T01:00:00Z").size());
  const RouteJson second = data["rows"][1];
  EXPECT_EQ(second["id"], running);
  EXPECT_GE(second["elapsed_seconds"].get<double>(), 89);  // since the claim
  // The running row was updated 90 seconds ago and created 600 ago; the upper bound fails an
  // answer that counts from creation.
  EXPECT_LT(second["elapsed_seconds"].get<double>(), 300);

  db_.Exec(fmt::format("update trel_hook_task_list set status = 'closed', hook_result = '通过' where id = {}", running));
  // A failed row with a verdict counts as finished, so closing the running row completes all
  // three.
  EXPECT_TRUE(Get(path)["data"]["finished"]);
  // A row that step one retries has no verdict yet.
  AddRow(xflow, "c-1.0-1.src.rpm", "HookBCTCheck", "failed", "", 60, 30);
  // The state follows the current rows: a workflow once reported finished can become unfinished
  // again.
  EXPECT_FALSE(Get(path)["data"]["finished"]);

  // A well-formed id without rows is no error: the code is 0 and the data null, unlike the
  // malformed ids below.
  const RouteJson none = Get("/hook/workflow?id=42");
  EXPECT_EQ(none["code"], 0);
  EXPECT_TRUE(none["data"].is_null());
  for (const char* bad : {"abc", "", "-1", "1e3", "12 ", "99999999999999999999"}) {
    // Encoding carries the trailing space of "12 " to the server as part of the value. The last
    // text has 20 digits, more than a signed 64-bit integer can hold.
    const RouteJson refused = Get(std::string("/hook/workflow?id=") + httplib::detail::encode_query_param(bad));
    EXPECT_EQ(refused["code"], 10) << bad;
    EXPECT_EQ(refused["message"], fmt::format("查询任务：{} 失败", bad)) << bad;
    EXPECT_TRUE(refused["data"].is_null()) << bad;
  }
}

TEST_F(UiRoutes, AFailedReadAnswersItsErrorWithWhatIsStillKnown) {
  AddRow(1, "a.src.rpm", "HookBCTCheck", "failed", "未通过", 100, 50);
  // Renaming the table makes reads of it fail while the connection stays good, which is why health
  // is still "ok" below.
  db_.Exec("alter table trel_hook_task_list rename to trel_hook_task_list_gone");

  const RouteJson overview = Get("/hook/overview");
  EXPECT_EQ(overview["code"], 10);
  EXPECT_EQ(overview["message"], "查询概览失败");
  EXPECT_NE(overview["msg"].get<std::string>().find("trel_hook_task_list"), std::string::npos);
  // The figures that need no table are still there; the counts are not.
  EXPECT_EQ(overview["data"]["health"]["status"], "ok");
  EXPECT_TRUE(overview["data"]["db_pool"].is_object());
  // Null rather than zeros, so a failed read cannot pass for a day without verdicts.
  EXPECT_TRUE(CheckNamed(overview, "HookBCTCheck")["last_day"].is_null());

  const RouteJson failures = Get("/hook/failures");
  EXPECT_EQ(failures["code"], 10);
  EXPECT_EQ(failures["message"], "查询失败记录失败");
  EXPECT_TRUE(failures["data"].is_null());

  const RouteJson workflow = Get("/hook/workflow?id=1");
  EXPECT_EQ(workflow["code"], 10);
  EXPECT_EQ(workflow["message"], "查询任务：1 失败");
  EXPECT_TRUE(workflow["data"].is_null());

  // The database back, the answers are whole again.
  db_.Exec("alter table trel_hook_task_list_gone rename to trel_hook_task_list");
  // The same server answers again without a restart, so the earlier failure was not kept.
  EXPECT_EQ(Get("/hook/overview")["code"], 0);
  EXPECT_EQ(Get("/hook/failures")["data"].size(), 1u);
}

}  // namespace
}  // namespace trel
