#include "checks/compatibility/compatibility_arch.h"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "koji/koji_call.h"
#include "net/url.h"

namespace trel {
namespace {

// The first value of `name` in a query, percent- and plus-decoded.
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      std::string out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    pos = amp + 1;
  }
  return "";
}

}  // namespace

Result<std::vector<std::string>> GetTagFramework(const std::string& task_page_url, std::chrono::nanoseconds limit) {
  Result<Url> url = ParseUrl(task_page_url);
  if (!url) {
    std::printf("解析URL失败: %s\n", std::string(url.error().what()).c_str());
    std::fflush(stdout);
    return Fail("解析URL失败");
  }
  const std::string hub = url->scheme + "://" + url->HostWithPort() + "/kojihub/";
  // The task id follows "--", so whatever the page says it cannot be read
  // as an option of the client.
  const KojiRun run = RunKoji(
      {.server = hub, .command = {"taskinfo", "-v", "--recurse"}, .values = {QueryValue(url->query, "taskID")}},
      limit);
  std::string kept;
  size_t pos = 0;
  const std::string& out = run.result.output;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (line.find("Build Arch") != std::string::npos) kept += line + "\n";
    pos = end + 1;
  }
  // A client that could not run or was stopped says so instead; warnings it
  // printed on a successful run do not count as architectures.
  if (!run.result.started || run.result.timed_out) kept += (run.result.error ? std::string(run.result.error->what()) : std::string("koji did not run")) + "\n";
  std::fwrite(kept.data(), 1, kept.size(), stdout);
  std::fflush(stdout);

  if (!kept.empty() && kept.back() == '\n') kept.pop_back();
  std::vector<std::string> lines;
  pos = 0;
  for (;;) {
    const size_t end = kept.find('\n', pos);
    lines.push_back(kept.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

}  // namespace trel
