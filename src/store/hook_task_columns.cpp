/*
 * Keeps one compile-time table that pairs each column name with its kind and, where it has one, a
 * pointer to the HookTaskList member holding the value. HookTaskColumns gives a view of that
 * static array, so the span stays valid for the whole run, and WritableHookColumn searches the
 * same array by name.
 */
#include "store/hook_task_columns.h"

namespace trel {
namespace {

using K = HookColumn::Kind;
using Row = HookTaskList;

constexpr HookColumn Text(std::string_view name, std::string Row::*field) { return {name, K::kText, field}; }
constexpr HookColumn Integer(std::string_view name, int64_t Row::*field) {
  return {name, K::kInteger, nullptr, field};
}
constexpr HookColumn Time(std::string_view name, Row::Clock::time_point Row::*field) {
  return {name, K::kTime, nullptr, nullptr, field};
}

// id carries no member pointer: Id is an optional, which none of the three pointer types can hold,
// so code walking the table must handle kId itself.
constexpr HookColumn kColumns[] = {
    {"id", K::kId},
    Text("task_id", &Row::TaskId),
    Text("status", &Row::Status),
    Text("xflow_type", &Row::XflowType),
    Integer("xflow_id", &Row::XflowId),
    Text("hook_id", &Row::HookId),
    Text("hook_level", &Row::HookLevel),
    Text("hook_result", &Row::HookResult),
    Text("hook_msg", &Row::HookMsg),
    Text("hook_details", &Row::HookDetails),
    Text("gerrit_info", &Row::GerritInfo),
    Text("koji_addr", &Row::KojiAddr),
    Text("tag", &Row::Tag),
    Text("tag_action", &Row::TagAction),
    Text("tag_koji", &Row::TagKoji),
    Text("srpm_name", &Row::SrpmName),
    Integer("product_id", &Row::ProductId),
    Text("hash_method", &Row::HashMethod),
    Text("hash_value", &Row::HashValue),
    Text("remark", &Row::Remark),
    Text("is_commerce", &Row::IsCommerce),
    Text("branch", &Row::Branch),
    Time("create_time", &Row::CreatedAt),
    Time("update_time", &Row::UpdatedAt),
};

}  // namespace

std::span<const HookColumn> HookTaskColumns() { return kColumns; }

// An exact, case-sensitive match. "update_time" is found but gives nullptr, just like an unknown
// name.
const HookColumn* WritableHookColumn(std::string_view name) {
  for (const HookColumn& c : kColumns) {
    if (c.name == name) return c.kind == K::kText || c.kind == K::kInteger ? &c : nullptr;
  }
  return nullptr;
}

}  // namespace trel
