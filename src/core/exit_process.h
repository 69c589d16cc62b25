#pragma once
// The one way the service ends itself (a failed start-up step, a listener
// that cannot be opened, an id generator that cannot be made).

namespace trel {

// Flushes the log and the standard streams, then ends the process at once
// with `status` (_exit). No static destructor or atexit handler runs, so no
// thread the process still has (scheduled-job runs, workers, the scheduler)
// can hold the exit up: std::exit from such a thread would wait, in the
// destructors, for that very thread.
[[noreturn]] void ExitProcess(int status);

}  // namespace trel
