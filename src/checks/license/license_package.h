#pragma once
// What the licence scan uploads for a row, decided in this order:
//   Debian source  (SrpmName contains ".deb"): the unpacked tree packed with
//                  tar into <FileUnZipPath>.tar.gz; name and version from the
//                  label; type "deb".
//   upstream patch (XflowType "upstream_patch"): the entries of the unpacked
//                  tree (dot entries left out) packed the same way; no name
//                  or version; type "tar".
//   RPM            the package file itself; name and version from its header
//                  (empty when it cannot be read); type "rpm".
// tar ending with 1 (files changed while read) is accepted; a tar that cannot
// be started at all leaves the upload to find out.

#include <chrono>
#include <string>

#include "core/error.h"
#include "pipeline/hook_param.h"

namespace trel {

struct LicensePackage {
  std::string file;  // the file to upload
  std::string name;
  std::string version;
  std::string type;  // "deb", "tar" or "rpm"
};

// The package to upload, packing it first where needed. A failed packing is
// logged and gives the row's details ("deb包源码包打包失败" or
// "补丁回合源码包打包失败") as the error text.
Result<LicensePackage> PrepareLicensePackage(const HookParam& param,
                                             std::chrono::nanoseconds tar_limit = std::chrono::hours(1));

}  // namespace trel
