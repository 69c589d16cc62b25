#include "koji/build_info.h"

#include <chrono>
#include <cstdio>

#include "core/logger.h"
#include "koji/koji_call.h"

namespace trel {
namespace {

// The build system answers a build query in seconds; a hub that hangs must
// not hold a step-two worker for ever.
constexpr std::chrono::seconds kBuildInfoLimit{120};

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Continues after each match, so matches do not overlap: "a.src.src" counts 2.
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Flushed at once because the text may have no line end and would otherwise stay in the buffer.
void PrintNow(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string NvrOf(std::string_view srpm_name) { return std::string(srpm_name.substr(0, srpm_name.find(".src"))); }

bool SrpmServerFind(const std::string& koji_base, const std::string& srpm_name) {
  if (CountOf(srpm_name, ".src") != 1) {
    TLOG_ERROR("SrpmCheck src_name error:{}", LogSafe(srpm_name));
    return false;
  }
  const KojiRun run =
      RunKoji(KojiCall{.server = koji_base + "/kojihub/", .command = {"buildinfo"}, .values = {NvrOf(srpm_name)}},
              kBuildInfoLimit);
  if (run.result.error) {
    TLOG_ERROR("{}", Plain("exec cmd failed, output:", run.command_line, " ", *run.result.error));
    return false;
  }
  return run.result.output.find("COMPLETE") != std::string::npos;
}

std::string KojiBuildTaskId(const std::string& koji_base, const std::string& nvr, const KojiAccount& account) {
  const KojiRun run = RunKoji(KojiCall{.server = koji_base + "/kojihub/",
                                       .topurl = koji_base + "/kojifiles",
                                       .account = account,
                                       .command = {"buildinfo"},
                                       .values = {nvr}},
                              kBuildInfoLimit);
  if (run.result.error) {
    PrintNow("Failed to execute command: " + run.command_line);
    return "";
  }
  const std::string& out = run.result.output;
  const size_t task = out.find("Task: ");
  // A missing first marker passes npos on to build, so the one check below covers both.
  const size_t build = task == std::string::npos ? task : out.find(" build", task + 6);
  if (build == std::string::npos) {
    PrintNow("Unable to find 'Task' or 'build' in the string\n");
    return "";
  }
  // With "Task: 123 build" task is 0 and build is 9, so 3 characters from position 6 give "123".
  return out.substr(task + 6, build - task - 6);
}

}  // namespace trel
