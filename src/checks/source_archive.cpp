/*
 * Compares the end of a name with a fixed list; the file itself is not opened, and an empty name
 * gives false.
 */
#include "checks/source_archive.h"

#include <array>

namespace trel {

bool CheckIsTarFile(std::string_view name) {
  constexpr std::array<std::string_view, 6> kArchiveEndings = {".tar.gz", ".tar.bz", ".tar.bz2",
                                                               ".tar.xz", ".tgz",    ".zip"};
  for (std::string_view ending : kArchiveEndings) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace trel
