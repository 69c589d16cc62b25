#pragma once
// The local unpack of a package that step one has put into the workflow's
// hook directory, by package kind:
//   binary RPM, commercial Debian package: nothing to unpack; rows ready.
//   Debian source package (not commercial): dpkg-source --no-copy -x of its
//     .dsc (from the workflow's lectotype directory) into
//     {label}/BUILD/{label}; rows of the epoch-free name ready.
//   source RPM (and any other name): the payload extracted into the unpack
//     directory ({name} without ".src.rpm"), then rpmbuild -bp of its spec
//     with _sourcedir and _topdir set to that directory; rows ready.
// rpmbuild and dpkg-source run in the sandbox (exec/sandbox.h): writable is
// only BUILD/ of the package's unpack directory; the payload beside it (the
// spec file, patches, sources the checks read) is read-only to them, and no
// payload entry may lie in BUILD/ or lead there by a link (unpack_payload.h).
// While they run, BUILD/ is held to the unpack caps (unpack_watch.h). rpm's
// build subdirectory is recorded for getUnzipPath (unzip_path.h).
// Unpack failures are logged, never returned: the caller marks the rows ready
// at the end of step one whatever happened here. Three exceptions end with a
// verdict instead (status failed, which the ready write leaves alone): a
// payload refused as unsafe ("未通过", the refused entry or the cap crossed,
// and no tree is left), a prepared tree that crossed a cap while the tool ran
// ("未通过", "BUILD: " and the cap; the tool is stopped and no tree is left),
// and a tool that cannot run because no sandbox works ("执行失败", why).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pipeline/archive_extract.h"
#include "store/db.h"
#include "store/hook_task_list.h"

namespace trel {

// rpmbuild -bp and dpkg-source run the package's own scripts; a package that
// never ends them is stopped after this long, so it cannot hold a step-one
// worker for ever (rows unchanged for this long are canceled anyway).
inline constexpr std::chrono::seconds kPrepareToolLimit{2 * 60 * 60};
// What is kept of their output for the log.
inline constexpr size_t kPrepareToolOutputCap = 16u << 20;

void UnpackLocally(Db& db, const HookTaskList& row, const std::string& hook_dir);

// The details of the verdict a package gets when its payload is refused as
// unsafe (status failed, "未通过"): the first refused entry, or the cap crossed.
std::string RefusedPayloadDetails(const ExtractResult& extract);
std::string RefusedDetails(std::string_view why);

// Refuses the package (its tree removed, its rows "未通过") when its extracted
// payload lies in or leads into BUILD/ (unpack_payload.h); false otherwise.
bool RefusedPayloadLayout(Db& db, const HookTaskList& row, const std::string& unpack_dir);

void UnpackSourceRpm(Db& db, const HookTaskList& row, const std::string& hook_dir);
void UnpackDebian(Db& db, const HookTaskList& row, const std::string& hook_dir);

}  // namespace trel
