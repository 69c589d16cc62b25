// trel-hook: start-up in its fixed order, then serve HTTP for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"

int main() {
  // Each line the service prints appears at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::ios::sync_with_stdio(true);

  trel::Settings settings = trel::InitConfig(trel::Paths::ConfigIni());
  if (!trel::InitLogger(settings.log, trel::Paths::LogDir())) return 1;
  return 0;
}
