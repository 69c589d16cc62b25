/*
 * Picks the scan template id for a package through a chain of early returns, so the order of the
 * tests is part of the rule.
 */
#include "checks/license/license_template.h"

#include <string_view>

#include "store/xflow.h"

namespace trel {
namespace {

// The comma-separated in-house list holds the name exactly (blanks around
// an entry are not part of it).
bool IsInHouse(const std::string& list, const std::string& name) {
  // Without this test an empty name would match an empty entry, such as the one in "a,,b" or in an
  // empty list.
  if (name.empty()) return false;
  size_t pos = 0;
  // For "a, b" (size 4) the entries are "a" at 0 and " b" at 2; pos then becomes 5 and the loop
  // ends.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view entry(list.data() + pos, end - pos);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == name) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string LicenseTemplate(Db& db, const HookSettings& hook, const LicenseTemplateInput& input) {
  if (input.package_type == "deb") return "51ca6fd2-ba4d-4d4a-bb02-5ff944cf69a3";
  if (IsInHouse(hook.LICENSE_INHOUSE_PACKAGES, input.package_name)) return "72a84594-3e9c-4886-b15a-4f3b89fa5d0f";
  if (input.xflow_type != "stock") return "3d9218f0-43eb-40e4-8705-5ce18eb839f5";
  // A failed read gives 0, which is not 2, so it ends here and the product is not looked at.
  if (GetCommitTypeByXflowId(db, input.xflow_id).value_or(0) != 2) return "41dc70f5-6bfb-4a3d-9c3d-da443d44980a";
  if (input.product_id == 65) return "63dfe9c4-c208-4dfc-b589-e014cf11c354";
  return "87d702e7-0afe-4250-b394-d266bc4e2db2";
}

}  // namespace trel
