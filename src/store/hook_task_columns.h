#pragma once
// The columns of the hook task table, in field order, each with the field of
// HookTaskList it holds: the one list that the reads (select list and row
// reading), the insert and the result writes are made from.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/hook_task_list.h"

namespace trel {

struct HookColumn {
  enum class Kind {
    kId,       // id: set by the database, never written
    kText,     // a text field; NULL reads as ""
    kInteger,  // a 64-bit field; NULL reads as 0
    kTime,     // create_time / update_time: set by the service, never named in a result write
  };
  std::string_view name;
  Kind kind;
  std::string HookTaskList::*text = nullptr;
  int64_t HookTaskList::*integer = nullptr;
  HookTaskList::Clock::time_point HookTaskList::*time = nullptr;
};

// Every column of trel_hook_task_list, in the order of HookTaskList's fields.
std::span<const HookColumn> HookTaskColumns();

// The column a result write may name (a text or integer column), or nullptr.
const HookColumn* WritableHookColumn(std::string_view name);

}  // namespace trel
