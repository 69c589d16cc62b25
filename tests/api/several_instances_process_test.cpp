// Three real service processes on one database and one hook root: every
// package is prepared once and every row checked once, whatever instance
// takes it; a killed instance's rows are finished by the others after its
// lease, and its restart resets nothing the live ones work on; uploads to all
// three at once get distinct ids.
//
// The check is the QAX scan, whose scanner is a stand-in here that records
// every run (instance, start, end, tree) and takes a while. Rows are of the
// "binary" type (nothing to prepare but the claim); each package's tree is
// put in place by the test, as preparation would have left it.

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/snowflake.h"
#include "support/free_port.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TestDatabase;
using testing::TimeScale;
using testing::WaitUntil;

struct ScanRun {
  std::string instance;
  double start = 0, end = 0;
  std::string tree;
};

class SeveralInstanceProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(db_);
    db_.RecordStatusHistory();
    fs::create_directories(records());
    const fs::path qax = shared() / "opt/files/hook/qaxsafe";
    fs::create_directories(qax);
    WriteScript(qax / "qaxsafed", "#!/bin/sh\nexit 0\n");
    WriteScript(qax / "qaxScanTools", R"(#!/bin/bash
start=$EPOCHREALTIME
sleep "$TREL_TEST_SCAN_SECONDS"
printf '%s %s %s %s\n' "$TREL_TEST_INSTANCE" "$start" "$EPOCHREALTIME" "$1" >"$TREL_TEST_RECORDS/$$-$start"
echo "all json:"
echo '{"type":0,"info":{"starttime":0,"endtime":0,"timeused":0,"scanned":1,"found":0,"fixed":0}}'
)");
  }

  static void WriteScript(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  fs::path shared() const { return dir_.path(); }
  fs::path records() const { return dir_.path() / "runs"; }

  // Instance `name` on its own port, node `node`, a lease of 10 seconds.
  ServiceProcess& AddInstance(const std::string& name, int node, double scan_seconds) {
    const int port = testing::FreePort();
    ports_[name] = port;
    const std::string ini = fmt::format(
        "[server]\nPORT = {}\n[pgsql]\nNAME = {}\nDATABASE_HOST = {}\nDATABASE_PORT = {}\nDATA_AK = {}\nMAX_IDLE_CONNS = 100\n"
        "[log]\nLOG_LEVEL = info\n[hook]\nLICENSE_ADDRESS = nosuch://127.0.0.1\n"
        "[cluster]\nINSTANCE_ID = {}\nID_NODE = {}\nLEASE_SECONDS = 10\n",
        port, db_.name(), db_.host(), db_.port(), db_.user(), name, node);
    const std::string yaml =
        "trel_hook:\n  corn_job:\n"
        "    - job_name: HookUnzipTask\n      job_time: 1s\n"
        "    - job_name: HookDeliverTask\n      job_time: 1s\n";
    instances_.push_back(std::make_unique<ServiceProcess>(
        TREL_BINARY_PATH, shared(), name, ini, yaml,
        std::vector<std::string>{"TREL_TEST_INSTANCE=" + name, "TREL_TEST_RECORDS=" + records().string(),
                                 fmt::format("TREL_TEST_SCAN_SECONDS={}", scan_seconds)}));
    return *instances_.back();
  }

  // Every instance has joined (its entry is in the instance table) and
  // serves: it listens only once its workers have started, which under
  // ThreadSanitizer takes long enough for the others to do all the work.
  bool AllServing() {
    const std::string n = std::to_string(instances_.size());
    if (!WaitUntil([&] { return db_.Scalar("select count(*) from trel_hook_instance") == n; }, deadline_, 100ms)) {
      return false;
    }
    for (const auto& [name, port] : ports_) {
      if (!WaitUntil([port = port] { return static_cast<bool>(httplib::Client("127.0.0.1", port).Get("/healthz")); },
                     deadline_, 100ms)) {
        return false;
      }
    }
    return true;
  }

  // `workflows` workflows of ten packages with one row each, and their trees.
  void AddWork(int workflows) {
    std::string xflows, rows;
    for (int w = 1; w <= workflows; ++w) {
      xflows += fmt::format("{}({}, 'binary', 1)", w == 1 ? "" : ",", w);
      for (int k = 0; k < 10; ++k) {
        rows += fmt::format("{}('open', 'binary', {}, 'HookQAXCodeScanCheck', 'p{}-1.0-1.src.rpm', 't')",
                            rows.empty() ? "" : ",", w, k);
        fs::create_directories(shared() / fmt::format("opt/files/trel/hook/{}/p{}-1.0-1/BUILD/p{}-1.0", w, k, k));
      }
    }
    db_.Exec("insert into trel_xflow (id, type, user_id) values " + xflows);
    db_.Exec("insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, task_id) values " +
             rows);
  }

  int64_t Count(const std::string& where) {
    return std::stoll(db_.Scalar("select count(*) from trel_hook_task_list where " + where));
  }

  // One file per run.
  std::vector<ScanRun> Runs() const {
    std::vector<ScanRun> runs;
    for (const auto& e : fs::directory_iterator(records())) {
      std::ifstream in(e.path());
      ScanRun r;
      if (!(in >> r.instance >> r.start >> r.end >> r.tree)) {
        ADD_FAILURE() << "unreadable record " << e.path();
        continue;
      }
      // Each instance names the shared tree through its own root.
      r.tree = r.tree.substr(r.tree.find("/opt/"));
      runs.push_back(r);
    }
    return runs;
  }

  // Rows whose statuses went exactly open -> unzip -> ready -> running -> closed.
  int64_t RowsCheckedOnce() {
    return std::stoll(db_.Scalar(
        "select count(*) from (select string_agg(status, ' -> ' order by seq) h from test_status_history "
        "group by row_id) x where h = 'open -> unzip -> ready -> running -> closed'"));
  }

  // The rows whose statuses went otherwise, and what the logs say of
  // take-overs, for a failure's message.
  std::string Deviations() {
    std::string out = db_.Scalar(
        "select string_agg(row_id || ': ' || h, E'\\n') from (select row_id, string_agg(status, ' -> ' order by seq) h "
        "from test_status_history group by row_id) x where h <> 'open -> unzip -> ready -> running -> closed' "
        "and row_id in (select row_id from test_status_history group by row_id limit 100000)");
    for (auto& i : instances_) {
      const std::string log = i->Log();
      for (size_t at = log.find("took over"); at != std::string::npos; at = log.find("took over", at + 1)) {
        out += "\n" + log.substr(at, log.find('\n', at) - at);
      }
    }
    return out.substr(0, 6000);
  }

  // For a failure's message: where the rows stand, and for each instance
  // whether it still runs and the last warnings and errors of its log and
  // output (the statement lines of its output left out).
  std::string Describe() {
    std::string out = "rows: " + db_.Scalar(
        "select string_agg(status || '/' || coalesce(claimed_by, '-') || ' ' || n, ', ') from "
        "(select status, claimed_by, count(*) n from trel_hook_task_list group by 1, 2 order by 1, 2) x") + "\n";
    for (auto& i : instances_) {
      out += fmt::format("== {} ({})\n", i->root().filename().string(), i->State());
      out += LastLines(i->Log(), {"WARN", "ERROR", "FATAL"}, 15);
      out += LastLines(i->Output(), {}, 15);
    }
    return out;
  }

  // The last `n` lines of `text` that hold one of `words` (any line when
  // none is given) and are not statement lines.
  static std::string LastLines(const std::string& text, const std::vector<std::string>& words, size_t n) {
    std::vector<std::string> kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const bool statement = line.find("[rows:") != std::string::npos ||
                             (line.find(".cpp:") != std::string::npos && line.find('[') == std::string::npos);
      if (line.empty() || statement) continue;
      if (!words.empty() && std::none_of(words.begin(), words.end(),
                                         [&](const std::string& w) { return line.find(w) != std::string::npos; })) {
        continue;
      }
      kept.push_back(line.substr(0, 400));
      if (kept.size() > n) kept.erase(kept.begin());
    }
    std::string out;
    for (const std::string& line : kept) out += "  " + line + "\n";
    return out;
  }

  // Every wait of a test ends by one deadline. Healthy, a test takes 10 to
  // 25 seconds in every build; a stalled one fails with Describe()'s account
  // before CTest's limit for a test (300 seconds) would kill it without one.
  const std::chrono::steady_clock::time_point deadline_ = testing::DeadlineIn(120s, 240s);
  TestDatabase db_;
  testing::TempDir dir_{"instances"};
  std::map<std::string, int> ports_;
  std::vector<std::unique_ptr<ServiceProcess>> instances_;
};

TEST_F(SeveralInstanceProcesses, ThreeInstancesPrepareEachPackageOnceAndCheckEachRowOnce) {
  // Instrumented builds run a tenth of the work.
  const int workflows = TimeScale() > 1 ? 20 : 100;
  const int64_t rows = workflows * 10;
  // Each instance may hold as many open files as a shell's usual limit
  // gives, fewer than its 800 workers' check runs would hold at once.
  for (int i = 0; i < 3; ++i) {
    ServiceProcess& instance = AddInstance(fmt::format("inst-{}", i), i + 1, 0.05);
    instance.LimitOpenFiles(1024);
    instance.Start();
  }
  ASSERT_TRUE(AllServing()) << Describe();
  AddWork(workflows);

  ASSERT_TRUE(WaitUntil([&] { return Count("status = 'closed'") == rows; }, deadline_, 500ms))
      << Count("status = 'closed'") << " of " << rows << " closed\n" << Describe();
  EXPECT_EQ(Count("hook_result = '通过'"), rows);
  EXPECT_EQ(RowsCheckedOnce(), rows) << Deviations();

  // One scan per row, none twice.
  const std::vector<ScanRun> runs = Runs();
  std::set<std::string> trees;
  std::map<std::string, int> by_instance;
  for (const ScanRun& r : runs) {
    trees.insert(r.tree);
    by_instance[r.instance] += 1;
  }
  EXPECT_EQ(runs.size(), static_cast<size_t>(rows));
  EXPECT_EQ(trees.size(), static_cast<size_t>(rows));
  if (runs.size() != static_cast<size_t>(rows)) {
    std::map<std::string, std::string> seen;
    for (const ScanRun& r : runs) seen[r.tree] += fmt::format(" {}@{:.3f}-{:.3f}", r.instance, r.start, r.end);
    int shown = 0;
    for (const auto& [tree, who] : seen) {
      if (who.find('@') != who.rfind('@') && shown++ < 20) std::printf("%s:%s\n", tree.c_str(), who.c_str());
    }
  }
  // One claim per package in all the logs together.
  size_t claims = 0;
  for (auto& i : instances_) {
    const std::string log = i->Log();
    for (size_t at = log.find("claimed by instance"); at != std::string::npos;
         at = log.find("claimed by instance", at + 1)) {
      ++claims;
    }
  }
  EXPECT_EQ(claims, static_cast<size_t>(rows));
  EXPECT_GE(std::stoi(db_.Scalar("select count(distinct claimed_by) from trel_hook_task_list")), 2);
  for (const auto& [instance, n] : by_instance) std::printf("%s checked %d rows\n", instance.c_str(), n);

  // Uploads to all three at once: distinct ids, each with its instance's node.
  std::mutex mu;
  std::map<int64_t, int> ids;  // id -> node of the instance that answered
  std::vector<std::thread> uploaders;
  for (int i = 0; i < 3; ++i) {
    for (int t = 0; t < 2; ++t) {
      uploaders.emplace_back([&, i] {
        httplib::Client cli("127.0.0.1", ports_[fmt::format("inst-{}", i)]);
        cli.set_read_timeout(60, 0);
        cli.set_write_timeout(60, 0);
        for (int n = 0; n < 20; ++n) {
          auto res = cli.Post("/hook/upload", httplib::MultipartFormDataItems{{"type", "HookSpecFileCheck", "", ""},
                                                                              {"koji_url", "k", "", ""},
                                                                              {"tag", "t", "", ""},
                                                                              {"file", "x", "u-1-1.src.rpm", ""}});
          ASSERT_TRUE(res && res->status == 200) << (res ? res->body : httplib::to_string(res.error()));
          const int64_t id = std::stoll(nlohmann::json::parse(res->body)["data"].get<std::string>());
          std::lock_guard lock(mu);
          ids[id] = i + 1;
        }
      });
    }
  }
  for (auto& t : uploaders) t.join();
  EXPECT_EQ(ids.size(), 120u);
  for (const auto& [id, node] : ids) EXPECT_EQ(Snowflake::NodeOf(id), node) << id;
}

TEST_F(SeveralInstanceProcesses, AKilledInstancesRowsAreFinishedByTheOthersAndItsRestartResetsNothingOfTheirs) {
  const int workflows = TimeScale() > 1 ? 10 : 60;
  const int64_t rows = workflows * 10;
  std::map<std::string, ServiceProcess*> by_name;
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("inst-{}", char('a' + i));
    by_name[name] = &AddInstance(name, i + 1, 1.5);
    by_name[name]->Start();
  }
  ASSERT_TRUE(AllServing()) << Describe();
  AddWork(workflows);

  // Kill the first instance seen checking five rows at once. (Which one gets
  // rows is the instances' race: one feeder run may claim every row there is,
  // most of all in the instrumented builds' smaller batch.)
  std::string victim;
  ASSERT_TRUE(WaitUntil(
      [&] {
        victim = db_.Scalar(
            "select coalesce(min(claimed_by), '') from (select claimed_by from trel_hook_task_list "
            "where status = 'running' group by 1 having count(*) >= 5) x");
        return !victim.empty();
      },
      deadline_, 20ms))
      << Describe();
  ServiceProcess& c = *by_name.at(victim);
  const double killed_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  c.Kill9();
  const std::string held = db_.Scalar(
      "select string_agg(id::text, ',') from trel_hook_task_list where claimed_by = '" + victim + "' and "
      "status in ('running', 'unzip')");
  const std::string held_running = db_.Scalar(
      "select string_agg(id::text, ',') from trel_hook_task_list where claimed_by = '" + victim +
      "' and status = 'running'");
  // Restarted at once: it waits out its old lease, then joins; its recovery
  // must not touch what the others work on.
  c.Start();

  ASSERT_TRUE(WaitUntil([&] { return Count("status = 'closed'") == rows; }, deadline_, 500ms))
      << Count("status = 'closed'") << " of " << rows << " closed\n" << Describe();
  EXPECT_EQ(Count("hook_result = '通过'"), rows);
  // Every row the killed instance was checking went back to ready and was
  // checked again (its packages in preparation were prepared by the taker).
  if (!held_running.empty()) {
    EXPECT_EQ(db_.Scalar("select count(*) from (select row_id, string_agg(status, ' -> ' order by seq) h from "
                         "test_status_history where row_id in (" + held_running + ") group by row_id) x "
                         "where h like '%running -> ready -> running -> closed'"),
              std::to_string(std::count(held_running.begin(), held_running.end(), ',') + 1));
  }

  // Scans the killed process had started run on after its death (nothing
  // stops them); of the others — the live instances' and the restarted
  // one's — no tree had more than one, so none was scanned twice at the same
  // time and the restart re-ran nothing the live ones held.
  std::map<std::string, std::vector<ScanRun>> by_tree;
  for (const ScanRun& r : Runs()) by_tree[r.tree].push_back(r);
  EXPECT_EQ(by_tree.size(), static_cast<size_t>(rows));
  for (const auto& [tree, runs] : by_tree) {
    int after_kill = 0;
    std::string who;
    for (const ScanRun& r : runs) {
      // (A scan forked just before the kill notes its start a moment later;
      // the restarted process runs nothing before the old lease of 10 s ends.)
      if (r.instance == victim && r.start < killed_at + 7) continue;
      ++after_kill;
      who += " " + r.instance;
    }
    EXPECT_LE(after_kill, 1) << tree << ":" << who;
  }
}

}  // namespace
}  // namespace trel
