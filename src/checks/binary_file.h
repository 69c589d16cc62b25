#pragma once
// Binary files among a source package's files, judged by their first bytes.
// These routines know nothing of hook tasks.
//
// Of the first bytes of a file (up to kBinaryProbeBytes):
//   0x00-0x06, 0x0E-0x1F      a binary marker: the file is binary at once
//   0x07, 0x08, 0x0B, 0x0C    neutral (bell, backspace, vertical tab, form feed)
//   0x09, 0x0A, 0x0D, 0x20-0xFF  text
// A file is binary when a marker occurs, or when bytes were read and none of
// them is text. An empty file is not binary.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace trel {

inline constexpr size_t kBinaryProbeBytes = 1024;

// The classification above, on bytes already read.
bool IsBinaryPrefix(std::string_view bytes);

// Judges one directory entry. The entry's own status is read without
// following a symbolic link; anything but a regular file (a symbolic link, a
// device, a pipe, a socket) is not binary and is never opened. A failure to
// read the status, open or read is logged at error level and returned.
Result<bool> isBinaryFile(const std::string& path);

// The names found binary, and the error that stopped the walk (the names then
// are those found before it).
struct BinaryScan {
  std::vector<std::string> names;
  std::optional<Error> error;
};

// Examines the entries directly inside `directory` in the byte order of their
// names: directories are passed over (never entered), as are source archives
// (CheckIsTarFile) and the service's own files ending in ".log", ".fpr" or
// ".upd". Prints "Binary file: <path>" for each binary file, "not found:
// <directory>" when the directory cannot be listed and "Error reading file:
// <error>" when an entry cannot be examined, which ends the walk.
BinaryScan CheckFileIsBinary(const std::string& directory);

}  // namespace trel
