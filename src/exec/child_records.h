#pragma once
// The process groups of the programs the service runs, recorded on disk while
// they run, so that the next start ends those a killed instance left behind
// (a build-system client still logged in, a preparation still writing):
//
//   <dir>/<boot id>.<service pid>.<service start>/<group id>.<leader start>
//
// A start is the process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat); with the boot id it tells a process from a later one
// that got the same id. Every program ExecuteWithTimeout starts leads a
// process group of its own, and the call kills that group when it ends, so a
// record outlives its program only when the service itself was killed.
//
// Limits: a program that leaves its process group (setsid, a daemon) is not
// found; a program started in the moment between its start and its record
// is not either.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace trel {

// Records from now on under `dir` (made 0700 when missing), in a directory of
// this process's own, made on the first record. Until called, nothing is
// recorded. Error: `dir` cannot be made; nothing is recorded then.
Status RecordChildrenIn(const std::string& dir);

// The record of one running process group, removed when the object goes. Does
// nothing when no directory was set, or when the record cannot be written
// (the program still runs).
class ChildRecord {
 public:
  explicit ChildRecord(pid_t group);
  ~ChildRecord();
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

 private:
  std::string path_;
};

struct EndedChildren {
  int groups = 0;     // process groups of dead instances killed (SIGKILL)
  int instances = 0;  // dead instances whose records were removed
};

// For every instance under `dir` that no longer runs (its process is gone or
// its id names a later process; every instance before the last boot): kills
// each of its recorded process groups still alive, then removes its records.
// The records of running instances (this one among them) stay.
EndedChildren EndChildrenOfDeadInstances(const std::string& dir);

// The start time of process `pid` (clock ticks since boot), or 0 when there
// is no such process.
unsigned long long ProcessStartTicks(pid_t pid);

}  // namespace trel
