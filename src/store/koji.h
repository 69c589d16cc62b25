#pragma once
// The build-farm hubs (trel_koji_platform) and the build-system tasks made
// for workflows (trel_kojilist).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

struct KojiPlatform {
  int64_t Id = 0;
  std::string Addr;           // scheme, host and port of the hub
  std::vector<int64_t> Arch;  // JSON list column
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};

  static const char* TableName() { return "trel_koji_platform"; }
};

struct KojiList {
  int64_t Id = 0;
  int64_t Xflow_id = 0;
  std::string Type;  // task kind; "task" is what the service asks for
  std::string Ip;    // build-system address
  std::string Task_id;
  std::string Src_name;
  std::string Src_name_origin;
  int64_t Tag = 0;
  std::string Url;
  std::string Status;
  int64_t Stock_koji = 0;
  std::vector<std::string> CmdOption;  // JSON list column
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};

  static const char* TableName() { return "trel_kojilist"; }
};

// The addr of every hub row except `excluded_addr` (koji.EXCLUDED_PLATFORM_ADDR),
// in the order the database returns them. Nothing is logged.
Result<std::vector<std::string>> GetKojiAddrList(Db& db, std::string_view excluded_addr);

// The task_id of the "task" row for the workflow, build-system address and
// source package; "" when fewer than two rows of any type match or when no
// "task" row matches (the last row read counts when several match). A failed
// read is returned, not logged (the build-task lookup reads it as "":
// `.value_or("")`).
Result<std::string> GetkojiByXflowIdAndKojiIpAndSrpmName(Db& db, int64_t xflow_id, std::string_view ip,
                                                 std::string_view src_name);

}  // namespace trel
