#pragma once
// What the spec-reading checks judge is a source package's payload as
// extracted into its unpack directory: the spec file, its patches and source
// archives. The package's own scripts write only BUILD/ (rpmbuild -bp runs
// with the unpack directory read-only and BUILD/ writable), so no payload
// entry may lie there or lead there:
//   - no entry named BUILD (a file, a link, or a directory of files a script
//     could rewrite, hard links to payload files among them);
//   - no entry named like the build subdirectory record (unzip_path.h);
//   - no symbolic link that, followed link by link inside the unpack
//     directory, arrives in BUILD/ (a spec that is a link to BUILD/x.spec
//     would show the checks whatever %prep wrote there).
// Runs after the extraction (which already keeps every link inside the
// directory) and before any program runs.

#include <optional>
#include <string>

namespace trel {

// Why the payload in `unpack_dir` is refused ("<entry>: ..."), or none.
std::optional<std::string> PayloadReachesBuild(const std::string& unpack_dir);

}  // namespace trel
