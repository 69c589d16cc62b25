#pragma once
// The loop of one check host process (app/check_host.h): it receives run
// requests with their two pipe ends on `sock`, forks a process for each
// (app/check_child.h), ends a run at its time limit (SIGKILL to its process
// group), reports each run's end on its status pipe, ends what a run left
// behind (it is their subreaper), and when `sock` closes ends every run and
// exits. Single-threaded; never returns.

#include <cstddef>

namespace trel {

// A request with its settings is a few kilobytes; a package's texts may make
// it larger, never this large. (A message on the socket is bounded by its
// send buffer, some 200 KiB.)
inline constexpr size_t kMaxCheckRequestBytes = size_t{1} << 20;

// What a host sends on `sock` once it is set up, before it takes requests
// (its only message to the service there).
inline constexpr char kHostReady = 'R';

[[noreturn]] void RunCheckHostLoop(int sock);

}  // namespace trel
