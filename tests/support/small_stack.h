#pragma once
// Runs a piece of a test on a thread with a worker's stack (512 KiB, as the
// task system gives its workers), so that recursion over deep input fails the
// test the way it would crash the service, instead of hiding in the test
// runner's much larger main stack.
//
//   testing::RunOnWorkerStack([&] { Run(param); });

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace trel::testing {

inline constexpr size_t kWorkerStackBytes = 512 * 1024;

inline void RunOnWorkerStack(const std::function<void()>& body, size_t stack_bytes = kWorkerStackBytes) {
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr thrown;
  } call{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        try {
          (*c->body)();
        } catch (...) {
          c->thrown = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (made != 0) throw std::runtime_error("pthread_create failed: " + std::to_string(made));
  pthread_join(thread, nullptr);
  if (call.thrown) std::rethrow_exception(call.thrown);
}

}  // namespace trel::testing
