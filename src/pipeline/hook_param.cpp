/*
 * Flattens a hook task row into the record a check run works from, and carries that record to and
 * from JSON. Both JSON directions must use the same key strings, since reading looks each field up
 * by name and skips one it does not find. The run's claim is set in neither place, so a record
 * read back from JSON has none until a caller gives it one.
 */
#include "pipeline/hook_param.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "pipeline/unzip_path.h"

namespace trel {

HookParam prepareHookParam(const HookTaskList& row) {
  HookParam p;
  p.Id = row.Id.value_or(0);
  p.TaskId = row.TaskId;
  p.XflowId = row.XflowId;
  // Any non-empty IsCommerce counts, whatever its text; the row's own type is used only when it is
  // empty.
  p.XflowType = row.IsCommerce.empty() ? row.XflowType : kCommerceXflowType;
  p.FilePath = Paths::HookDir(row.XflowId) + "/" + LastPathElement(row.SrpmName);
  p.FileUnZipPath = getUnzipPath(row);
  p.KojiAddr = row.KojiAddr;
  p.GerritAddr = row.GerritInfo;
  p.Tag = row.Tag;
  p.TagAction = row.TagAction;
  p.TagKoji = row.TagKoji;
  p.SrpmName = row.SrpmName;
  p.ProductId = row.ProductId;
  p.HashMethod = row.HashMethod;
  p.HashValue = row.HashValue;
  return p;
}

void to_json(nlohmann::ordered_json& j, const HookParam& p) {
  j = nlohmann::ordered_json{
      {"数据id", p.Id},
      {"TaskId", p.TaskId},
      {"xflow_id", p.XflowId},
      {"XflowType", p.XflowType},
      {"文件路径", p.FilePath},
      {"srpm包解压路径", p.FileUnZipPath},
      {"KojiAddr", p.KojiAddr},
      {"GerritAddr", p.GerritAddr},
      {"Tag", p.Tag},
      {"TagAction", p.TagAction},
      {"tag新增时关联的koji", p.TagKoji},
      {"SrpmName", p.SrpmName},
      {"product_id", p.ProductId},
      {"HashMethod", p.HashMethod},
      {"HashValue", p.HashValue},
  };
}

// Lenient by design of the two helpers: a missing key or a value of another type leaves the member
// as it was. For example "xflow_id": "7" is a string, so XflowId keeps its earlier value.
void from_json(const nlohmann::ordered_json& j, HookParam& p) {
  const auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  const auto number = [&](const char* key, int64_t& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  number("数据id", p.Id);
  text("TaskId", p.TaskId);
  number("xflow_id", p.XflowId);
  text("XflowType", p.XflowType);
  text("文件路径", p.FilePath);
  text("srpm包解压路径", p.FileUnZipPath);
  text("KojiAddr", p.KojiAddr);
  text("GerritAddr", p.GerritAddr);
  text("Tag", p.Tag);
  text("TagAction", p.TagAction);
  text("tag新增时关联的koji", p.TagKoji);
  text("SrpmName", p.SrpmName);
  number("product_id", p.ProductId);
  text("HashMethod", p.HashMethod);
  text("HashValue", p.HashValue);
}

}  // namespace trel
