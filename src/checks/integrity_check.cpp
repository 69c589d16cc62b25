#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "checks/checks.h"
#include "core/stdout_line.h"
#include "exec/command_text.h"
#include "exec/execute.h"

namespace trel {
namespace {

// The digest program of a hash method, compared exactly; nullptr for any
// other value (the numbered codes of the hash_method column included).
const char* DigestProgram(std::string_view method) {
  if (method == "md5") return "md5sum";
  if (method == "sha1") return "sha1sum";
  if (method == "sha256") return "sha256sum";
  return nullptr;
}

std::string_view FirstField(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_first_of(kBlanks, start) - start);
}

// The digest `program -b path` prints, lower-case hexadecimal; nothing when
// the program cannot be started or fails (printed as "exec command failed
// ...").
std::optional<std::string> FileDigest(const char* program, const std::string& path) {
  const CmdOptions options{.Name = program, .Args = {"-b", path}, .Output = Capture::kStdoutOnly};
  const CommandOutput run = ExecuteWithTimeout(options, kNoTimeLimit);
  std::string_view output = run.output;
  if (run.error) {
    while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
    PrintStdoutLine(fmt::format("exec command failed {} {} {}", CommandLineForLog(options), output, run.error->what()));
    return std::nullopt;
  }
  std::string_view digest = FirstField(output);
  // The tools mark the line of a file name holding a backslash or a line
  // feed with a leading backslash; it is not part of the digest.
  if (!digest.empty() && digest.front() == '\\') digest.remove_prefix(1);
  return std::string(digest);
}

}  // namespace

void HookCheckIntegrity(const HookParam& param, CheckContext& ctx) {
  if (param.HashMethod.empty()) return ctx.Fail("该软件包无哈希校验值");
  // Nothing computed never matches, not even an empty expected value.
  const char* program = DigestProgram(param.HashMethod);
  if (program == nullptr) {
    return ctx.Fail(param.HashValue.empty() ? "不支持的哈希校验方法：" + param.HashMethod : "校验失败");
  }
  const std::optional<std::string> digest = FileDigest(program, param.FilePath);
  // Byte for byte: an upper-case digest does not match.
  if (!digest || digest->empty() || *digest != param.HashValue) return ctx.Fail("校验失败");
  ctx.Pass("校验通过");
}

}  // namespace trel
