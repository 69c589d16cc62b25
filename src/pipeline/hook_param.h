#pragma once
// The parameter record of one check run, built fresh from a hook task row for
// every delivery and owned by the step-two worker that runs the check.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "store/hook_task_list.h"

namespace trel {

struct RowClaim;  // store/hook_task.h

struct HookParam {
  int64_t Id = 0;             // 数据id
  std::string TaskId;         // TaskId
  int64_t XflowId = 0;        // xflow_id
  std::string XflowType;      // XflowType: "commerce" for commercial rows
  std::string FilePath;       // 文件路径: the package file in the hook directory
  std::string FileUnZipPath;  // srpm包解压路径: the unpacked tree, or empty
  std::string KojiAddr;       // KojiAddr
  std::string GerritAddr;     // GerritAddr
  std::string Tag;            // Tag
  std::string TagAction;      // TagAction
  std::string TagKoji;        // tag新增时关联的koji
  std::string SrpmName;       // SrpmName
  int64_t ProductId = 0;      // product_id
  std::string HashMethod;     // HashMethod
  std::string HashValue;      // HashValue

  // The run's claim on its row (set by the dispatch once it has claimed the
  // row; not part of the JSON form). Result writes go through it, so a
  // result lands only while this run still holds the row.
  std::shared_ptr<RowClaim> Claim;
};

// The workflow type a commercial row reads as.
inline constexpr const char* kCommerceXflowType = "commerce";

// Fills the record from the row. Only the last path element of srpm_name goes
// into FilePath, so a name with directory parts cannot lead outside the
// workflow's hook directory.
HookParam prepareHookParam(const HookTaskList& row);

// JSON form with the record's keys, in field order.
void to_json(nlohmann::ordered_json& j, const HookParam& param);
void from_json(const nlohmann::ordered_json& j, HookParam& param);

}  // namespace trel
