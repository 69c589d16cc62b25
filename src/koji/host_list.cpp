/*
 * Fetches the host list without an account and passes the client's output or error on to the
 * caller unchanged.
 */
#include "koji/host_list.h"

#include <chrono>

#include "koji/koji_call.h"

namespace trel {

Result<std::string> KojiListHosts(const std::string& hub_base) {
  KojiRun run = RunKoji(KojiCall{.server = hub_base + "/kojihub", .command = {"list-hosts"}}, std::chrono::seconds(120));
  if (run.result.error) return Fail(*run.result.error);
  return std::move(run.result.output);
}

}  // namespace trel
