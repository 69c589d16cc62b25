/*
 * Writes a minimal source tree into a work directory under the output directory, runs dpkg-source
 * there, copies the resulting files up and deletes the work directory. The caller gets the path of
 * the copied .dsc, with the tarball it refers to beside it. A failed build throws.
 */
#pragma once
// Builds a tiny native Debian source package (<name>_<version>.dsc and its
// tarball) at test time with the real dpkg-source -b.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "exec/execute.h"

namespace trel::testing {

inline std::filesystem::path BuildDebianSource(const std::string& name, const std::string& version,
                                               const std::filesystem::path& out_dir) {
  namespace fs = std::filesystem;
  const fs::path work = out_dir / ("deb-build-" + name);
  const fs::path tree = work / (name + "-" + version);
  fs::create_directories(tree / "debian" / "source");
  // Each temporary stream closes at the end of its statement, so the files are complete on disk
  // before dpkg-source reads them.
  std::ofstream(tree / "README") << "hello from " << name << "\n";
  // A native package has no separate upstream tarball, so the version must not carry a Debian
  // revision: "1.0" fits, "1.0-1" does not.
  std::ofstream(tree / "debian" / "source" / "format") << "3.0 (native)\n";
  std::ofstream(tree / "debian" / "control") << "Source: " << name
                                             << "\nSection: misc\nPriority: optional\n"
                                                "Maintainer: Test <test@example.invalid>\nStandards-Version: 4.6.0\n\n"
                                                "Package: "
                                             << name << "\nArchitecture: all\nDescription: test\n test package\n";
  std::ofstream(tree / "debian" / "changelog")
      << name << " (" << version
      << ") unstable; urgency=medium\n\n  * Initial.\n\n -- Test <test@example.invalid>  Mon, 01 Jan 2024 00:00:00 "
         "+0000\n";
  std::ofstream(tree / "debian" / "rules") << "#!/usr/bin/make -f\n%:\n\tdh $@\n";
  // dpkg-source writes its output to the current directory, hence the run inside the work
  // directory with a relative tree name.
  CommandOutput run = ExecuteWithTimeout(
      CmdOptions{.Name = "dpkg-source", .Args = {"-b", tree.filename().string()}, .Dir = work.string()},
      std::chrono::seconds(120));
  if (run.error) throw std::runtime_error("dpkg-source -b failed: " + run.output);
  fs::path dsc;
  fs::create_directories(out_dir);
  for (const auto& entry : fs::directory_iterator(work)) {
    // The source tree itself is a directory and is skipped.
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), out_dir / entry.path().filename(), fs::copy_options::overwrite_existing);
    if (entry.path().extension() == ".dsc") dsc = out_dir / entry.path().filename();
  }
  fs::remove_all(work);
  return dsc;
}

}  // namespace trel::testing
