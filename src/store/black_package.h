#pragma once
// The package black list, trel_black_list.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/db.h"

namespace trel {

struct BlackList {
  int64_t Id = 0;
  std::string PackgeName;  // column package_name
  int64_t CreateUser = 0;
  int64_t UpdateUser = 0;  // column delete_user, may be null
  std::chrono::system_clock::time_point CreateTime{};
  std::chrono::system_clock::time_point UpdateTime{};

  static const char* TableName() { return "trel_black_list"; }
};

// Is `package_name` on the black list? true: listed; false: not listed (the
// database layer's "record not found", kRecordNotFound in store/sql.h, which
// is also printed to standard output); an error: the read failed.
Result<bool> IsExitBlack(Db& db, std::string_view package_name);

}  // namespace trel
