#pragma once
// The header fields of an RPM package that the checks read.

#include <string>

#include "core/error.h"

namespace trel {

struct PackInfo {
  std::string Packager;
  std::string Name;
  std::string Version;
  std::string Release;
  std::string Summary;
  std::string URL;
  std::string Description;
  // Every file path of the package (directory + base name), header order,
  // joined with ",".
  std::string Files;
  std::string License;
  // The raw bytes of the header+payload PGP signature; empty when unsigned.
  std::string Signature;
  // The base name of the file the header flags as the spec file
  // (RPMFILE_SPECFILE): set for a source RPM, empty otherwise.
  std::string SpecFile;
};

// Reads librpm's configuration once per process. GetPackInfo calls it on
// first use; start-up may call it earlier so no reader waits for it.
void InitRpmLibrary();

// Reads the lead and headers of a source or binary RPM (never the payload).
// A file that cannot be read as a package logs librpm's reason and gives
// "获取软件包信息失败, 软件包为：<path>". Signatures are not verified. Safe
// from any number of threads.
//
// The service reads in a process of its own (SetPackInfoReader): a package
// that crashes librpm then costs its read, not the service.
Result<PackInfo> GetPackInfo(const std::string& path);
// The read on the calling thread, whatever reader is installed.
Result<PackInfo> ReadPackInfoHere(const std::string& path);

// How GetPackInfo reads; null (the default, and in tests): on the calling
// thread. Installed once at start, before any thread reads.
using PackInfoReader = Result<PackInfo> (*)(const std::string& path);
void SetPackInfoReader(PackInfoReader reader);

}  // namespace trel
