#pragma once
// What main builds once and hands to the parts that need it. Tests build
// their own. Members that InitHook makes are empty until it has run; a
// scheduled job that finds one of them empty skips its run.

#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "store/db.h"

namespace trel {

class HttpClient;      // net/http_client.h
class TaskSystem;      // pipeline/task_system.h
class KojiLoadTable;   // pipeline/koji_load.h
class LicenseToken;    // pipeline/license_token.h

struct Services {
  Settings settings;
  std::shared_ptr<Db> db;
  std::vector<std::string> compatibility_jump;  // from the job file, fixed after start

  // Made by InitHook.
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<KojiLoadTable> koji_load;
  std::shared_ptr<LicenseToken> license_token;
  std::shared_ptr<TaskSystem> tasks;
};

}  // namespace trel
