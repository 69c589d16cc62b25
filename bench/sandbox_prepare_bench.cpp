// What the sandbox adds to the preparation of a normal source RPM: the
// payload extracted in-process, then rpmbuild -bp (whose %setup unpacks a
// 50 MB source archive), with and without bubblewrap around rpmbuild.
//
//   BM_Prepare/0   rpmbuild -bp bare (clean environment, as ALLOW_UNSANDBOXED runs it)
//   BM_Prepare/1   rpmbuild -bp in the sandbox
//   BM_SandboxTrue the sandbox around /bin/true: its own fixed cost
//
// Target: the sandbox adds under 50 ms per package (BM_Prepare/1 - BM_Prepare/0).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "core/logger.h"
#include "exec/execute.h"
#include "exec/sandbox.h"
#include "pipeline/archive_extract.h"

namespace fs = std::filesystem;

namespace {

void QuietLogger() {
  // The static makes the logger get installed once, although each benchmark calls this function.
  // Info lines are still formatted and only then dropped, so their cost stays in the timings.
  static bool done = [] {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    trel::SetLogger(logger);
    return true;
  }();
  (void)done;
}

// For set-up steps only: a failure ends the process, since nothing can be measured without the
// package.
trel::CommandOutput Run(const std::string& name, std::vector<std::string> args, const fs::path& dir) {
  trel::CommandOutput run = trel::ExecuteWithTimeout(
      trel::CmdOptions{.Name = name, .Args = std::move(args), .Dir = dir.string()}, std::chrono::minutes(5));
  if (run.error) {
    fprintf(stderr, "%s failed: %s\n%s", name.c_str(), run.error->what().c_str(), run.output.c_str());
    std::exit(1);
  }
  return run;
}

// A source RPM whose Source0 holds 50 MB that do not compress.
const fs::path& BigSourceRpm() {
  // Built on first use and then shared, so the slow generation happens once per process and
  // outside the timed loops.
  static const fs::path srpm = [] {
    const fs::path dir = fs::temp_directory_path() / ("trel-sandbox-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "big-1.0");
    fs::create_directories(dir / "top/SOURCES");
    // 50u << 20 is 52,428,800 bytes, a multiple of 8, so the loop below fills the buffer
    // completely. The fixed seed gives the same content in each run, which keeps results
    // comparable.
    std::string data(50u << 20, '\0');
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(dir / "big-1.0/blob.bin", std::ios::binary) << data;
    // The archive's top directory must be big-1.0, because %setup -q changes into name-version
    // after unpacking.
    Run("tar", {"-czf", (dir / "top/SOURCES/big-1.0.tar.gz").string(), "big-1.0"}, dir);
    std::ofstream(dir / "big.spec") << "Name: big\nVersion: 1.0\nRelease: 1\nSummary: s\nLicense: MIT\n"
                                       "BuildArch: noarch\nSource0: big-1.0.tar.gz\n\n%description\nd\n\n"
                                       "%prep\n%setup -q\n\n%files\n";
    Run("rpmbuild", {"--define", "_topdir " + (dir / "top").string(), "-bs", (dir / "big.spec").string()}, dir);
    // Takes the first .rpm found instead of composing its file name, and gives up if rpmbuild left
    // none.
    for (const auto& e : fs::recursive_directory_iterator(dir / "top/SRPMS")) {
      if (e.path().extension() == ".rpm") return e.path();
    }
    std::exit(1);
  }();
  return srpm;
}

// The argument selects the mode: 0 runs rpmbuild bare, any other value runs it in the sandbox.
// Extraction is timed in both, so it cancels out when the two results are subtracted.
void BM_Prepare(benchmark::State& state) {
  QuietLogger();
  const fs::path srpm = BigSourceRpm();
  // The package is at dir/top/SRPMS/name.rpm, so three parent steps give dir, and the unpack
  // directory sits beside top.
  const fs::path unpack = srpm.parent_path().parent_path().parent_path() / "big-1.0-1";
  trel::SandboxConfig config;
  config.mode = state.range(0) ? trel::SandboxMode::kSandboxed : trel::SandboxMode::kUnsandboxed;
  // The configuration is process-wide, so each run sets it again before its loop and does not
  // inherit the previous run's mode.
  trel::SetSandboxConfig(config);
  for (auto _ : state) {
    // Deleting the previous tree is kept out of the timing. It has to go, or a leftover blob.bin
    // would satisfy the existence check below even if this pass unpacked nothing.
    state.PauseTiming();
    fs::remove_all(unpack);
    fs::create_directories(unpack);
    state.ResumeTiming();
    const trel::ExtractResult extract = trel::ExtractPackageSafely(srpm.string(), unpack.string());
    if (extract.error) state.SkipWithError(extract.error->what().c_str());
    // The extracted payload puts the spec and the archive side by side in unpack, so that is the
    // source directory. Making it the top directory too puts BUILD inside it, the one path the
    // policy lists as writable. --nodeps skips the build dependency check.
    const trel::CmdOptions rpmbuild{.Name = "rpmbuild",
                                    .Args = {"--define", "_sourcedir " + unpack.string(), "--define",
                                             "_topdir " + unpack.string(), "-bp", (unpack / "big.spec").string(),
                                             "--nodeps"},
                                    .Output = trel::Capture::kStdoutOnly,
                                    .FeedNewlines = true};
    const auto boxed = trel::Sandboxed(rpmbuild, trel::SandboxPolicy{.writable = {unpack.string()}});
    const trel::CommandOutput run = trel::ExecuteWithTimeout(*boxed, std::chrono::minutes(10));
    // Looks for the unpacked blob as well as the error, to prove that %setup really did its work.
    if (run.error || !fs::exists(unpack / "BUILD" / "big-1.0" / "blob.bin")) {
      state.SkipWithError(("rpmbuild -bp failed: " + run.output).c_str());
    }
  }
}
// A fixed count of 8 gives both modes the same number of passes and keeps the run short, as each
// pass unpacks 50 MB.
BENCHMARK(BM_Prepare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_SandboxTrue(benchmark::State& state) {
  QuietLogger();
  // The wrapped command is put together once before the loop, so the time covers starting it and
  // waiting for it, not composing its arguments.
  const trel::CmdOptions boxed = trel::SandboxCommand(trel::CmdOptions{.Name = "true"}, {}, trel::SandboxLimits{});
  for (auto _ : state) {
    const trel::CommandOutput run = trel::ExecuteWithTimeout(boxed, std::chrono::seconds(30));
    if (run.error) state.SkipWithError(run.error->what().c_str());
  }
}
BENCHMARK(BM_SandboxTrue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
