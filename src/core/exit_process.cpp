#include "core/exit_process.h"

#include <unistd.h>

#include <cstdio>

#include "core/logger.h"

namespace trel {

void ExitProcess(int status) {
  try {
    Logger()->flush();
  } catch (...) {
    // Nothing more can be said; the exit still happens.
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace trel
