// Figures of the sensitive-word scan (driven by bench/sensitive_bench.sh):
//
//   sensitive_bench scan TREE PATTERNS [prefiltered|plain]
//       CheckSensitiveForDir over TREE with the patterns of the file (one a
//       line), in one thread; prints the time, the files and records found and
//       a digest of every record, so two runs can be compared record for
//       record.
//   sensitive_bench read TREE
//       The same walk and line reading with no pattern: the cost of reading.
//   sensitive_bench pdf ROWS OUT FONT
//       A report of ROWS findings written to OUT.pdf with the font file FONT.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checks/sensitive/sensitive_dir_scan.h"
#include "checks/sensitive/sensitive_patterns.h"
#include "report/pdf_config.h"

namespace {

using namespace trel;

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  std::string Elapsed() const {
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    return fmt::format("{:.2f} s wall, {:.2f} s cpu", w, CpuSeconds() - cpu);
  }
};

// FNV-1a over every field of every record, in order.
struct Digest {
  uint64_t h = 1469598103934665603ULL;
  void Add(std::string_view s) {
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xFF) * 1099511628211ULL;
  }
};

std::vector<std::shared_ptr<const RE2>> ReadPatterns(const std::string& file) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::shared_ptr<const RE2>> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto re = std::make_shared<const RE2>(line, options);
    if (!re->ok()) {
      std::fprintf(stderr, "bad pattern %s: %s\n", line.c_str(), re->error().c_str());
      std::exit(2);
    }
    out.push_back(std::move(re));
  }
  return out;
}

int Scan(const std::string& tree, std::vector<std::shared_ptr<const RE2>> list, SensitiveScanMode mode,
         const std::string& label) {
  const size_t count = list.size();
  const Clock clock;
  const SensitivePatterns patterns(std::move(list), mode);
  const SensitiveDirResult result = CheckSensitiveForDir(tree, patterns);
  const std::string elapsed = clock.Elapsed();
  Digest digest;
  size_t records = 0;
  for (const sensitive::Sensitive& file : result.Findings) {
    digest.Add(file.FilePath);
    for (const sensitive::ErrorInfo& e : file.ErrorList) {
      ++records;
      for (std::string_view field : {std::string_view(e.ErrorType), std::string_view(e.Regexp),
                                     std::string_view(e.Mask), std::string_view(e.Message), e.line()}) {
        digest.Add(field);
      }
      digest.Add(std::to_string(e.LineIdx));
    }
  }
  std::printf("%-12s %s; %zu patterns (%zu applied to every line); %zu files with records, %zu records, digest %016llx\n",
              label.c_str(), elapsed.c_str(), count, patterns.unfiltered(), result.Findings.size(), records,
              static_cast<unsigned long long>(digest.h));
  if (result.WalkError) std::printf("walk stopped: %s\n", result.Summary.c_str());
  return 0;
}

int Pdf(int rows, const std::string& out, const std::string& font) {
  PdfConfig config;
  config.FontSize = 12;
  config.ColWidths = {18, 18, 78, 78};
  config.Headers = {"敏感词", "行数", "匹配内容", "文件路径"};
  config.FontFile = font;
  for (int i = 0; i < rows; ++i) {
    config.Rows.push_back(
        {i % 3 == 0 ? "密码" : "password=abc", std::to_string(i * 7 + 1),
         i % 2 ? "这是一个很长的中文句子，其中包含敏感词密码以及更多的说明文字，一直写到超出列宽为止。"
               : "  host = 192.168.1.20; password=abc\tend of the line which is rather long indeed",
         fmt::format("usr_include/linux/some/deeper/path/file{}.h", i)});
  }
  const Clock clock;
  config.CreatePdf(out);
  std::printf("pdf          %d rows: %s\n", rows, clock.Elapsed().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "scan") {
    const bool plain = args.size() > 3 && args[3] == "plain";
    return Scan(args[1], ReadPatterns(args[2]),
                plain ? SensitiveScanMode::kEveryPattern : SensitiveScanMode::kPrefiltered,
                plain ? "plain loop" : "scan");
  }
  if (args.size() == 2 && args[0] == "read") return Scan(args[1], {}, SensitiveScanMode::kPrefiltered, "read only");
  if (args.size() == 4 && args[0] == "pdf") return Pdf(std::atoi(args[1].c_str()), args[2], args[3]);
  std::fprintf(stderr,
               "usage: sensitive_bench scan TREE PATTERNS [prefiltered|plain] | read TREE | pdf ROWS OUT FONT\n");
  return 2;
}
