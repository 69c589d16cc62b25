#pragma once
// Where step one leaves a package in the workflow's hook directory, and how
// step two finds the unpacked tree again.
//
// Only the last path element of a package name ever enters a path. A name too
// short to drop its suffix (8 characters, ".src.rpm", for a source package; 4,
// ".deb", for a Debian one), or whose remainder would be "." or "..", has no
// unpack directory: preparation treats it as an unpack failure and
// getUnzipPath gives the empty text for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/hook_task_list.h"

namespace trel {

enum class PackageKind {
  kSourceRpm,         // no ".deb", and ".src.rpm" present or no ".rpm" at all
  kBinaryRpm,         // no ".deb", ".rpm" present, ".src.rpm" absent
  kDebian,            // ".deb" present, not commercial
  kDebianCommercial,  // ".deb" present, commercial
};

PackageKind PackageKindOf(std::string_view srpm_name, std::string_view is_commerce);

// The source package's unpack directory name: the last path element of the
// name without its last 8 characters.
std::optional<std::string> SourceUnpackDirName(std::string_view srpm_name);

// The source package's unpack directory in the workflow's hook directory (the
// payload, with the spec file, lands there), or the empty text.
std::string SourceUnpackDir(int64_t xflow_id, std::string_view srpm_name);

// The last path element of the name with epochs removed (every run of digits
// followed by ':'), when the name holds a ':'.
std::string EpochFreeName(std::string_view srpm_name);

// The Debian label: the epoch-free last element without its last 4 characters.
std::optional<std::string> DebianLabel(std::string_view srpm_name);

// Of a source package's BUILD/, the tree the checks read is the one its spec's
// set-up step made (rpm's build subdirectory), never one a script made beside
// it. Preparation learns that name from rpm and records it in the unpack
// directory, where no package script can write; the payload may not hold a
// file of that name.
inline constexpr const char* kBuildSubdirRecord = ".buildsubdir";

// Records `name` (one path element naming a directory, not a link, directly
// in BUILD/) as the build subdirectory; an empty or unfit name removes any
// record, so the checks read all of BUILD/.
void RecordBuildSubdir(const std::string& unpack_dir, const std::string& name);

// The spec file of an unpacked source package: the one its header flags
// (`flagged`, a base name), or, when the header flags none, the single
// regular *.spec file directly in the unpack directory; none when there are
// several or none.
std::optional<std::string> PreparedSpecFile(const std::string& unpack_dir, const std::string& flagged);

// The unpacked tree the checks read, or the empty text. For a source package:
// BUILD/<recorded build subdirectory>; without a record, the one directory
// BUILD/ holds when it holds nothing else, else BUILD/ itself (every tree in
// it is read), or the empty text when BUILD/ holds no directory.
std::string getUnzipPath(const HookTaskList& row);

}  // namespace trel
