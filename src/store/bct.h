#pragma once
// The business-continuity (BCT) ratings of packages per product, trel_bct.
// Ratings are texts holding a code: "1" high, "2" medium, "3" low.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/db.h"

namespace trel {

struct BctList {
  int64_t Id = 0;
  std::string PackageName;
  std::string SoftwareLocation;
  std::string SoftwareImpact;
  std::string SoftwareCoupling;
  std::string BusinessContinuity;
  std::string Bct;
  std::string Remark;
  int64_t ProductId = 0;
  std::string ProductName;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};

  static const char* TableName() { return "trel_bct"; }
};

// The id of the first row (by id) rating `package_name` for `product_id`;
// 0 and no error when there is none; 0 and the error when the read fails.
Result<int64_t> CheckTrelBctByNameAndProductId(Db& db, std::string_view package_name, int64_t product_id);

}  // namespace trel
