#pragma once
// The static analyser's language choice, translation and scan of one
// unpacked tree.
//
// The language is chosen for the whole tree from the file endings it holds:
// C/C++ (.c .cc .cpp .cxx), else Java, else Python, else JavaScript; a tree
// with none of the seven endings gets an empty test.c and is analysed as C.
// Translation runs through sh so that the file patterns are expanded in the
// tree; every value from outside (the build id, the analyser's path, the
// memory option) reaches the shell as a positional argument, never inside the
// command text. The scan then writes ./<result file> in the tree.

#include <chrono>
#include <string>

#include "core/error.h"

namespace trel {

struct FortifyScan {
  std::string analyzer;     // the sourceanalyzer program
  std::string dir;          // the unpacked tree (working directory of every call)
  std::string memory;       // the heap option of every call ("-Xmx3g")
  std::string result_file;  // "<build id>.fpr", written into dir
  std::string build_id;     // the last path element of dir
  std::chrono::nanoseconds limit = std::chrono::seconds(7200);  // per translation and per scan
};

// Entries under `dir` (any depth, symbolic links not followed) that are not
// directories and whose path ends with `ending` (case-sensitive). Unreadable
// directories are passed over.
long countFilesWithExt(const std::string& ending, const std::string& dir);

// Counts the endings, prints them, picks the language and runs its scan.
// A time-out of a step gives an error of kind kTimeout (its text contains
// "超时").
Status scanCode(const FortifyScan& scan);

Status scanC(const FortifyScan& scan);
Status scanJava(const FortifyScan& scan);
Status scanPy(const FortifyScan& scan);
Status scanJs(const FortifyScan& scan);

}  // namespace trel
