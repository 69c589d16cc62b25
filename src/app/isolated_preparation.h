#pragma once
// Preparation's parsers in processes of their own: reading a package's
// header (librpm) and extracting its payload (libarchive) run, like the
// checks, in a process the check host forks for each call, under the check
// limits of the settings. A malformed package that crashes a parser, or one
// that makes it run past a limit, then fails that read or extraction with
// the reason ("reading the package header ended by signal 11", "unpacking
// ended by signal 11", "over its memory limit of N MiB"); the service goes on.
//
// The checks' own header reads already happen inside their run's process,
// which reads on its own thread (no host is installed there).

#include <string>

#include "app/check_host.h"
#include "app/check_request.h"
#include "core/settings.h"

namespace trel {

// Installs the readers of pkg/pack_info.h and pipeline/archive_extract.h.
// Once at start, before any thread reads; `host` and `settings` must live
// for the process.
void IsolatePreparation(const CheckHost& host, const Settings& settings);

// The part of a run's process (app/check_child.h): runs the job of
// `request` and sends its answer. False when the job is not one of them.
bool RunPreparationJob(const CheckRequest& request, int answer_fd);

}  // namespace trel
