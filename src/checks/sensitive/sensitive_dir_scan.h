#pragma once
// Scanning an unpacked tree for sensitive words.
//
// The walk goes depth-first through the tree under root, the entries of each
// directory in byte order of their names, hidden ones included. Regular
// files are scanned; symbolic links are never followed and, like devices,
// pipes and sockets, never opened (every open is relative to the directory
// already open and refuses a symbolic link, so nothing swapped in during the
// walk leads outside the tree). An entry the walk cannot read (the root
// missing, a directory that cannot be listed) stops the whole walk, and so
// does reaching the limits of what one run keeps (SensitiveLimits).

#include <optional>
#include <string>
#include <vector>

#include "checks/sensitive/sensitive_file_scan.h"
#include "checks/sensitive/sensitive_patterns.h"
#include "checks/sensitive/sensitive_records.h"
#include "core/error.h"

namespace trel {

struct SensitiveDirResult {
  // "检测敏感词失败，原因：<error>" when the walk stopped, else
  // "检测敏感词完成，无异常" or "检测敏感词完成，存在<n>项异常" (n: files with records).
  std::string Summary;
  // Files with records, in walk order, up to the end (or the error) of the walk.
  std::vector<sensitive::Sensitive> Findings;
  // Set when the walk stopped before its end.
  std::optional<Error> WalkError;
};

// Past the limits the walk stops as if an entry could not be read.
SensitiveDirResult CheckSensitiveForDir(const std::string& root, const SensitivePatterns& patterns,
                                        const SensitiveLimits& limits = {});

}  // namespace trel
