// A service process killed (SIGKILL) in the middle of its work leaves nothing
// behind for ever: the next start ends the programs it had started and
// removes its partial upload.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/free_port.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Alive and not merely a zombie that nobody has reaped yet.
bool ProcessRuns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t state = text.rfind(')') + 2;
  return state < text.size() && text[state] != 'Z' && text[state] != 'X';
}

// The start of an upload whose body then stops: the service has spooled
// some of it. The connection stays open while the object lives.
class StalledUpload {
 public:
  explicit StalledUpload(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request =
        "POST /hook/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: 100000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"big-1.0-1.src.rpm\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    request += std::string(1 << 20, 'x');  // past the spool's buffer, so some is on disk
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  ~StalledUpload() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(KilledInstance, ItsProgramsAndPartialUploadAreGoneAfterTheNextStart) {
  testing::TestDatabase db;
  TREL_REQUIRE_DB(db);
  testing::TempDir dir("leftovers");
  const fs::path shared = dir.path();
  // The virus scan is a stand-in that notes its process id, then takes ten
  // minutes; the scanner's daemon starter returns at once.
  const fs::path qax = shared / "opt/files/hook/qaxsafe";
  fs::create_directories(qax);
  const fs::path scanner_pid = shared / "scanner.pid";
  std::ofstream(qax / "qaxsafed") << "#!/bin/sh\nexit 0\n";
  std::ofstream(qax / "qaxScanTools") << "#!/bin/sh\necho $$ >" << scanner_pid.string() << ".new\nmv "
                                      << scanner_pid.string() << ".new " << scanner_pid.string()
                                      << "\nexec sleep 600\n";
  for (const char* tool : {"qaxsafed", "qaxScanTools"}) fs::permissions(qax / tool, fs::perms::owner_all);
  fs::create_directories(shared / "opt/files/trel/hook/1/p-1.0-1/BUILD/p-1.0");
  db.Exec("insert into trel_xflow (id, type, user_id) values (1, 'binary', 1)");
  db.Exec("insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, task_id) values "
          "('open', 'binary', 1, 'HookQAXCodeScanCheck', 'p-1.0-1.src.rpm', 't')");

  const int port = testing::FreePort();
  const std::string ini = fmt::format(
      "[server]\nPORT = {}\n[pgsql]\nNAME = {}\nDATABASE_HOST = {}\nDATABASE_PORT = {}\nDATA_AK = {}\n"
      "[log]\nLOG_LEVEL = info\n[hook]\nLICENSE_ADDRESS = nosuch://127.0.0.1\n"
      "[cluster]\nINSTANCE_ID = gate-1\nLEASE_SECONDS = 2\n",
      port, db.name(), db.host(), db.port(), db.user());
  const std::string yaml =
      "trel_hook:\n  corn_job:\n"
      "    - job_name: HookUnzipTask\n      job_time: 1s\n"
      "    - job_name: HookDeliverTask\n      job_time: 1s\n";
  testing::ServiceProcess service(TREL_BINARY_PATH, shared, "a", ini, yaml);
  const auto deadline = testing::DeadlineIn(90s, 240s);
  const auto serving = [&] { return static_cast<bool>(httplib::Client("127.0.0.1", port).Get("/healthz")); };
  // What a failed wait shows: the log, and how the process stands with the
  // end of what it printed (a sanitizer's report, a refused port).
  const auto account = [&] {
    const std::string out = service.Output();
    return service.Log() + "\nprocess: " + service.State() + "\noutput (end):\n" +
           out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  };

  service.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(scanner_pid); }, deadline, 50ms)) << service.Log();
  pid_t scanner = 0;
  std::ifstream(scanner_pid) >> scanner;
  ASSERT_GT(scanner, 1);
  ASSERT_TRUE(testing::WaitUntil(serving, deadline, 50ms)) << account();
  const fs::path spool = shared / "opt/files/trel/hook/.uploads/gate-1";
  StalledUpload upload(port);
  const auto spooled = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool, ec)) {
      if (e.path().extension() == ".part" && e.file_size(ec) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::WaitUntil(spooled, deadline, 20ms)) << service.Log();
  // Older leftovers beside the hook directories: a stale one goes, a fresh
  // one (another instance may be writing it) stays.
  const fs::path hook_root = shared / "opt/files/trel/hook";
  std::ofstream(hook_root / ".upload-0123456789abcdef.part") << "old";
  std::ofstream(hook_root / ".upload-fedcba9876543210.part") << "new";
  fs::last_write_time(hook_root / ".upload-0123456789abcdef.part", fs::file_time_type::clock::now() - 2h);

  service.Kill9();
  EXPECT_TRUE(ProcessRuns(scanner)) << "the scan should outlive the killed service until the next start";

  fs::remove(scanner_pid);
  std::ofstream(qax / "qaxScanTools", std::ios::trunc) << "#!/bin/sh\nexit 0\n";  // the next scan ends at once
  service.Start();
  ASSERT_TRUE(testing::WaitUntil(serving, deadline, 50ms)) << account();
  EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRuns(scanner); }, deadline, 20ms));
  EXPECT_FALSE(spooled());
  EXPECT_FALSE(fs::exists(hook_root / ".upload-0123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(hook_root / ".upload-fedcba9876543210.part"));
  // The scan is ended by whichever comes first: the killed run's check host,
  // once it finds its service gone, or the next start's sweep of the process
  // groups the killed run recorded.
  const std::string log = service.Log();
  EXPECT_NE(log.find("removed 1 partial upload(s)"), std::string::npos) << log;
  if (ProcessRuns(scanner)) ::kill(-scanner, SIGKILL);
}

}  // namespace
}  // namespace trel
