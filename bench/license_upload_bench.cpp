// Peak resident memory (VmHWM) of the service while it uploads a large
// package to the licence stand-in, once accepted at the first attempt and
// once after a refused first attempt (the retry streams the file again).
//
//   license_upload_bench [size in MiB, default 1024]
//
// Each scenario runs the upload in a fresh process (so its VmHWM is the
// upload's alone) against a stand-in in another process that reads the
// multipart body as it streams in and keeps only a byte count and a checksum.
// The package is a sparse file of the given size. Prints one line per
// scenario and exits non-zero when a peak reaches 64 MiB or an upload does
// not arrive whole.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "checks/license/license_stand_in.h"
#include "checks/license/license_task.h"
#include "core/settings.h"
#include "net/http_client.h"
#include "checks/license/license_token.h"

namespace {

using namespace std::chrono_literals;

long VmHWMKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The stand-in process: answers the first `refusals` uploads with 503, then
// with a job; reports each upload's byte count on the pipe. Never returns.
[[noreturn]] void StandIn(int port_fd, int report_fd, int refusals) {
  trel::testing::LicenseStandIn service;
  std::vector<trel::testing::StandInAnswer> answers(refusals, {503, "", {}});
  answers.push_back({200, R"({"code":0,"data":{"job_id":"J-big"}})", {}});
  service.ScriptUpload(answers);
  const std::string url = service.Url();
  (void)!write(port_fd, url.c_str(), url.size() + 1);
  size_t reported = 0;
  for (;;) {
    const auto uploads = service.uploads();
    for (; reported < uploads.size(); ++reported) {
      const unsigned long long bytes = uploads[reported].file_bytes;
      (void)!write(report_fd, &bytes, sizeof bytes);
    }
    std::this_thread::sleep_for(5ms);
  }
}

struct Outcome {
  long hwm_kib = -1;
  bool job = false;
  double seconds = 0;
};

// The service process: one CreateRpmLicenseTask, then its VmHWM.
[[noreturn]] void Service(const std::string& url, const std::string& file, int out_fd) {
  trel::HookSettings hook;
  hook.LICENSE_ADDRESS = url;
  const trel::HttpClient http(trel::HttpClient::Options{
      .attempt_timeout = 600s, .wait_min = 10ms, .wait_max = 10ms, .note_on_stderr = false});
  trel::LicenseToken token;
  token.Set("bench-token");
  const trel::LicenseClient client{http, hook, &token};
  const auto start = std::chrono::steady_clock::now();
  const std::string job =
      trel::CreateRpmLicenseTask(client, {.file = file, .name = "big", .version = "1", .type = "rpm"}, "t");
  Outcome out{VmHWMKiB(), job == "J-big",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  (void)!write(out_fd, &out, sizeof out);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const unsigned long long size = static_cast<unsigned long long>(mib) << 20;
  char dir_template[] = "/tmp/license_upload_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string file = dir + "/big-1-1.x86_64.rpm";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 2;  // sparse
  close(fd);

  int failures = 0;
  for (int refusals : {0, 1}) {
    int port_pipe[2], report_pipe[2], out_pipe[2];
    if (pipe(port_pipe) || pipe(report_pipe) || pipe(out_pipe)) return 2;
    const pid_t stand_in = fork();
    if (stand_in == 0) StandIn(port_pipe[1], report_pipe[1], refusals);
    char url[256] = {0};
    (void)!read(port_pipe[0], url, sizeof url - 1);
    const pid_t service = fork();
    if (service == 0) Service(url, file, out_pipe[1]);
    Outcome out;
    (void)!read(out_pipe[0], &out, sizeof out);
    waitpid(service, nullptr, 0);
    std::this_thread::sleep_for(50ms);
    kill(stand_in, SIGKILL);
    waitpid(stand_in, nullptr, 0);
    close(report_pipe[1]);
    std::string arrived;
    bool whole = true;
    unsigned long long bytes = 0;
    int attempts = 0;
    while (read(report_pipe[0], &bytes, sizeof bytes) == sizeof bytes) {
      ++attempts;
      whole = whole && bytes == size;
      arrived += (arrived.empty() ? "" : ",") + std::to_string(bytes);
    }
    whole = whole && attempts == refusals + 1;
    const bool ok = out.job && whole && out.hwm_kib > 0 && out.hwm_kib < 64 * 1024;
    failures += ok ? 0 : 1;
    std::printf("upload of %lld MiB, %d refused attempt(s): VmHWM %.1f MiB, %d attempt(s) of %s bytes, job %s, "
                "%.1f s %s\n",
                mib, refusals, out.hwm_kib / 1024.0, attempts, arrived.c_str(), out.job ? "created" : "missing",
                out.seconds, ok ? "OK" : "FAILED");
    for (int p : {port_pipe[0], port_pipe[1], report_pipe[0], out_pipe[0], out_pipe[1]}) close(p);
  }
  unlink(file.c_str());
  rmdir(dir.c_str());
  return failures ? 1 : 0;
}
