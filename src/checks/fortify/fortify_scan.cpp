#include "checks/fortify/fortify_scan.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checks/fortify/fortify_stdout.h"
#include "exec/execute.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// What differs between the four languages.
struct Language {
  std::string_view label;             // printed before the translation output
  std::string_view own_arguments;     // shell words after the common arguments
  std::string_view translate_failed;  // error prefix of a failed translation
  std::string_view scan_failed;       // error prefix of a failed scan
};

// The file patterns start with "./" so that no expanded name (a file called
// "-Dcom.fortify.sca.ProjectRoot=x.c", a directory "-f") can read as an
// option of the analyser. A pattern that matches nothing reaches the analyser
// unchanged, for it to expand.
constexpr Language kC{"c scan",
                      "-nc gcc ./**/*.c ./**/*.cc ./**/*.cpp ./**/*.cxx ./**/*.h ./*.c ./*.cc ./*.cpp ./*.cxx ./*.h",
                      "扫描c异常，异常原因为", "生成c结果异常，异常原因为"};
constexpr Language kJava{"java scan",
                         "-cp /usr/lib/jvm/java-8-openjdk-amd64/jre/lib/**/*.jar "
                         "./**/*.java ./**/*.jar ./**/*.xml ./*.java ./*.jar ./*.xml",
                         "扫描java异常，异常原因为", "生成java结果异常，异常原因为"};
constexpr Language kPy{"py scan", "-python-path /usr/lib/python2.7/dist-packages/ ./**/*.py ./*.py",
                       "扫描py异常，异常原因为", "生成py结果异常，异常原因为"};
constexpr Language kJs{"js scan", "./**/*.js ./*.js", "扫描js异常，异常原因为", "生成js结果异常，异常原因为"};

// Translation: the shell expands the patterns in the tree; $1 is the
// analyser, $2 the build id, $3 the memory option.
CmdOptions TranslateCommand(const FortifyScan& scan, const Language& lang) {
  CmdOptions options;
  options.Name = "sh";
  options.Args = {"-c", fmt::format("exec \"$1\" -b \"$2\" -64 \"$3\" {}", lang.own_arguments), "sh", scan.analyzer,
                  scan.build_id, scan.memory};
  options.Dir = scan.dir;
  options.LogCommand = true;
  return options;
}

CmdOptions ScanCommand(const FortifyScan& scan) {
  CmdOptions options;
  options.Name = scan.analyzer;
  options.Args = {"-b", scan.build_id, "-64", scan.memory, "-Xms3g", "-scan", "-f", "./" + scan.result_file};
  options.Dir = scan.dir;
  options.LogCommand = true;
  return options;
}

Status ScanLanguage(const FortifyScan& scan, const Language& lang) {
  const CommandOutput translated = ExecuteWithTimeout(TranslateCommand(scan, lang), scan.limit);
  PrintLine(std::string(lang.label) + translated.output);
  if (translated.error) return Fail(Wrap(std::string(lang.translate_failed), *translated.error));

  const CommandOutput scanned = ExecuteWithTimeout(ScanCommand(scan), scan.limit);
  PrintLine(scanned.output);
  if (scanned.error) return Fail(Wrap(std::string(lang.scan_failed), *scanned.error));
  return Ok();
}

void TouchTestC(const FortifyScan& scan) {
  CmdOptions touch;
  touch.Name = "touch";
  touch.Args = {"test.c"};
  touch.Dir = scan.dir;
  touch.Output = Capture::kCombined;
  const CommandOutput run = ExecuteWithTimeout(touch, kNoTimeLimit);
  PrintLine("touch test.c " + run.output);
}

}  // namespace

long countFilesWithExt(const std::string& ending, const std::string& dir) {
  long count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    if (std::string_view(it->path().native()).ends_with(ending)) ++count;
  }
  return count;
}

Status scanCode(const FortifyScan& scan) {
  const long c = countFilesWithExt(".c", scan.dir);
  const long cc = countFilesWithExt(".cc", scan.dir);
  const long cpp = countFilesWithExt(".cpp", scan.dir);
  const long cxx = countFilesWithExt(".cxx", scan.dir);
  const long java = countFilesWithExt(".java", scan.dir);
  const long py = countFilesWithExt(".py", scan.dir);
  const long js = countFilesWithExt(".js", scan.dir);
  PrintLine(fmt::format("{} {} {} {} {} {} {}", c, cc, cpp, java, py, js, cxx));

  if (c + cc + cpp + cxx > 0) {
    PrintLine("c");
    return scanC(scan);
  }
  if (java > 0) return scanJava(scan);
  if (py > 0) return scanPy(scan);
  if (js == 0) {
    TouchTestC(scan);
    return scanC(scan);
  }
  return scanJs(scan);
}

Status scanC(const FortifyScan& scan) { return ScanLanguage(scan, kC); }
Status scanJava(const FortifyScan& scan) { return ScanLanguage(scan, kJava); }
Status scanPy(const FortifyScan& scan) { return ScanLanguage(scan, kPy); }
Status scanJs(const FortifyScan& scan) { return ScanLanguage(scan, kJs); }

}  // namespace trel
