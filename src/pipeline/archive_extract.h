#pragma once
// Extraction of a package's payload that can never write outside its target
// directory.
//
// Reads a source RPM directly (the RPM lead and headers are skipped, the
// payload's compression is detected, the payload is a cpio archive), or a
// plain cpio or tar archive. Every entry is checked before anything is
// written:
//   - its own name must be relative and hold no ".." element (also a hard
//     link's target name), then it is put below the target directory;
//   - a symbolic link must point inside the target directory (relative, and
//     its ".." elements never climb above the target), so that no later tool
//     (rpmbuild and its BUILD directory, the checks) is led outside; one that
//     does not is skipped, not made (an autotools tree's usual
//     `COPYING -> /usr/share/automake-1.16/COPYING` is harmless to checks that
//     never follow links, so it costs the package nothing), and the skips are
//     logged in one line per archive with their count;
//   - nothing is written through a symbolic link: every file, directory and
//     link is made relative to the target directory, one path element at a
//     time with O_NOFOLLOW, so a path through a link is refused whatever
//     chain of links the archive built; a hard link to a symlink is refused;
//   - once everything is written, every link made is resolved by the kernel
//     beneath the target (openat2 RESOLVE_BENEATH): a chain of links that
//     leads out (`t -> .`, then `BUILD -> t/t/../../x`) is removed and
//     counted as skipped like the links above;
//   - only regular files, directories, symbolic links and hard links are made
//     (no device nodes, FIFOs or sockets);
//   - owners are not restored; permission bits pass through the umask, and
//     set-user-id, set-group-id and sticky bits are dropped.
// A refused entry is skipped and reported; the remaining entries are still
// extracted, and the whole extraction then reports failure. The caps of
// UnpackLimits (bytes written, entries, path depth) stop the extraction at
// once: it logs which cap was crossed, removes everything it wrote and
// reports failure with `limit_crossed` set. The process's working directory
// is never changed, so this runs safely on any thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/unpack_limits.h"

namespace trel {

struct ExtractResult {
  // One line per entry written, as "cpio -i -v" lists them (the name as
  // stored in the archive), then a final "N blocks" line.
  std::string listing;
  std::vector<std::string> written;  // entry names written
  std::vector<std::string> refused;  // entry names refused, with the reason
  std::vector<std::string> skipped_links;  // symbolic links leading out of the tree, not made
  std::optional<Error> error;        // absent when every entry was written
  bool timed_out = false;            // stopped at the deadline (error says so)
  bool limit_crossed = false;        // a cap was crossed; nothing written is left
  // The payload was judged unsafe (a refused entry or a crossed cap), as
  // opposed to unreadable: the package's rows get a verdict of their own.
  bool unsafe() const { return limit_crossed || !refused.empty(); }
};

// `target_dir` must exist. With a deadline, extraction stops when it passes
// (looked at before every entry and every data block): what was written stays,
// `timed_out` is set and the error says the deadline passed.
//
// The service extracts in a process of its own (SetExtractRunner): an
// archive that crashes libarchive then costs its extraction, not the
// service.
ExtractResult ExtractPackageSafely(const std::string& archive_path, const std::string& target_dir,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                   const UnpackLimits& limits = CurrentUnpackLimits());
// The extraction on the calling thread, whatever runner is installed.
ExtractResult ExtractPackageHere(const std::string& archive_path, const std::string& target_dir,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 const UnpackLimits& limits);

// How ExtractPackageSafely extracts; null (the default, and in tests): on
// the calling thread. Installed once at start, before any thread extracts.
using ExtractRunner = ExtractResult (*)(const std::string& archive_path, const std::string& target_dir,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        const UnpackLimits& limits);
void SetExtractRunner(ExtractRunner runner);

// True when `name` may be placed below a target directory: not empty, not
// absolute and without a ".." element. "./a" and "a//b" are accepted.
bool IsSafeMemberName(std::string_view name);

}  // namespace trel
