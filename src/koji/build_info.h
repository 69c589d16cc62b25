#pragma once
// What the build system knows about one build, asked with `koji buildinfo`:
// whether it is complete, and which task built it.

#include <string>
#include <string_view>

#include "koji/account.h"

namespace trel {

// The name-version-release of a source package file name: the part in front
// of the first ".src" (the whole name when there is none).
std::string NvrOf(std::string_view srpm_name);

// True when the build of `srpm_name` exists on the build system at
// `koji_base` and is complete (its build information says "COMPLETE").
// Asked without logging in. A name without exactly one ".src" logs
// "SrpmCheck src_name error:<name>" and gives false; a failed client run logs
// "exec cmd failed, output:" with the command and the error and gives false.
bool SrpmServerFind(const std::string& koji_base, const std::string& srpm_name);

// The number of the task that built `nvr`, read from the build information
// (logged in with `account`, the hub's file root given as --topurl): the text
// between the first "Task: " and the " build" after it, unchanged. "" when
// the client fails (standard output then shows "Failed to execute command: "
// and the command, with no line end) or the markers are missing (standard
// output shows the line "Unable to find 'Task' or 'build' in the string").
std::string KojiBuildTaskId(const std::string& koji_base, const std::string& nvr, const KojiAccount& account);

}  // namespace trel
