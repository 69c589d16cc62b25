#include "koji/host_list.h"

#include <chrono>

#include "exec/execute.h"

namespace trel {

Result<std::string> KojiListHosts(const std::string& hub_base) {
  CmdOptions options;
  options.Name = "koji";
  options.Args = {"--server=" + hub_base + "/kojihub", "list-hosts"};
  options.LogCommand = true;
  CommandOutput run = ExecuteWithTimeout(options, std::chrono::seconds(120));
  if (run.error) return Fail(*run.error);
  return std::move(run.output);
}

}  // namespace trel
