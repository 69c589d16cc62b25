// GetPackInfo throughput on one and on eight threads, over a small source
// package built once at start with rpmbuild.

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/logger.h"
#include "exec/execute.h"
#include "pkg/pack_info.h"

namespace {

namespace fs = std::filesystem;

// Builds bench-1.0-1.src.rpm (a spec with 40 source files) in a temporary
// top directory and returns its path.
std::string BuildPackage() {
  // A function-local static is initialised once even when several threads arrive together, so
  // every later call just returns the same path.
  static const std::string path = [] {
    std::string tmpl = (fs::temp_directory_path() / "packinfo-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in tmpl itself, so top must be taken from tmpl after
    // this call.
    if (!mkdtemp(tmpl.data())) std::abort();
    const fs::path top = tmpl;
    for (const char* d : {"SOURCES", "SPECS", "SRPMS"}) fs::create_directories(top / d);
    std::ofstream spec(top / "SPECS/bench.spec");
    spec << "Name: bench\nVersion: 1.0\nRelease: 1\nSummary: bench package\nLicense: MIT\n"
            "URL: https://example.org/bench\nBuildArch: noarch\n";
    for (int i = 0; i < 40; ++i) {
      spec << "Source" << i << ": file" << i << ".txt\n";
      std::ofstream(top / "SOURCES" / ("file" + std::to_string(i) + ".txt")) << "content " << i << "\n";
    }
    spec << "\n%description\nA package for the header reading benchmark.\n\n%prep\n\n%files\n";
    // The spec must be flushed to disk before rpmbuild reads it; the stream would otherwise stay
    // open until the lambda ends.
    spec.close();
    trel::CommandOutput run = trel::ExecuteWithTimeout(
        trel::CmdOptions{.Name = "rpmbuild",
                         .Args = {"--define", "_topdir " + top.string(), "-bs", (top / "SPECS/bench.spec").string()}},
        std::chrono::seconds(120));
    if (run.error) {
      fprintf(stderr, "rpmbuild failed: %s\n%s", run.error->what().c_str(), run.output.c_str());
      std::abort();
    }
    // The name is predictable because the spec sets a plain Release of 1 without a distribution
    // suffix.
    return (top / "SRPMS/bench-1.0-1.src.rpm").string();
  }();
  return path;
}

// Runs in every benchmark thread. Threads meet at the start of the loop, so the logger that thread
// 0 installs is in place before any of them measures.
void BM_GetPackInfo(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    trel::SetLogger(logger);
  }
  const std::string path = BuildPackage();
  for (auto _ : state) {
    trel::Result<trel::PackInfo> info = trel::GetPackInfo(path);
    if (!info || info->Name != "bench") state.SkipWithError("header not read");
    benchmark::DoNotOptimize(info);
  }
  // Items are summed over the threads and, with UseRealTime, divided by wall time, so the
  // eight-thread rate is the combined throughput and can be compared directly with the
  // single-thread one.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPackInfo)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  // Builds the package up front, so an rpmbuild failure aborts before any benchmark starts.
  BuildPackage();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The package lies in top/SRPMS, so two parent steps lead to the temporary top directory, and
  // everything built there goes with it.
  fs::remove_all(fs::path(BuildPackage()).parent_path().parent_path());
  return 0;
}
