#pragma once
// The licence scan template for a package; the first rule that holds wins:
//   type "deb"                                   -> the Debian template
//   name on hook.LICENSE_INHOUSE_PACKAGES        -> the in-house template
//   workflow type not exactly "stock"            -> the non-stock template
//   workflow commit type (trel_stocklist) not 2  -> the commit template
//   product 65                                   -> the product-65 template
//   otherwise                                    -> the default template
// The commit type is read only when the first three rules did not decide; a
// failed read counts as 0.

#include <cstdint>
#include <string>

#include "core/settings.h"

namespace trel {

class Db;

struct LicenseTemplateInput {
  std::string package_name;
  std::string package_type;
  std::string xflow_type;
  int64_t xflow_id = 0;
  int64_t product_id = 0;
};

std::string LicenseTemplate(Db& db, const HookSettings& hook, const LicenseTemplateInput& input);

}  // namespace trel
