/*
 * Rewrites an address by plain text replacement, testing for an exact match first because that
 * case maps to a different setting.
 */
#include "pkg/koji_addr.h"

namespace trel {

std::string ReplaceKojiAddr(const KojiSettings& koji, const std::string& address) {
  const std::string& inner = koji.KOJI_INNER_ADDR;
  // An unset inner address would "occur" everywhere.
  if (inner.empty()) return address;
  if (address == inner) return koji.KOJI_OUTER_PORT_ADDR;
  if (address.find(inner) == std::string::npos) return address;
  std::string out;
  size_t start = 0;
  // The search resumes after the match in the original address, so inserted text is not searched
  // again.
  for (size_t pos; (pos = address.find(inner, start)) != std::string::npos; start = pos + inner.size()) {
    out.append(address, start, pos - start);
    out.append(koji.KOJI_OUTER_ADDR);
  }
  out.append(address, start);
  return out;
}

}  // namespace trel
