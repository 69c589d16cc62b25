#pragma once
// How many check runs go at once, for the descriptors they hold: a run holds
// the reading ends of its two pipes while it runs (four descriptors while it
// starts). 800 workers running at once need some 3,200, more than a shell's
// usual limit of 1,024 open files; rather than fail runs with "pipe: Too many
// open files", the runs past the room the limit leaves wait for a slot.
//
//   static RunSlots slots(RunSlotsForOpenFiles(OpenFileLimit()));
//   RunSlots::Held slot = slots.Take();  // blocks while every slot is taken

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace trel {

// The process's soft limit on open files.
uint64_t OpenFileLimit();

// The runs that `limit` open files leave room for: four descriptors each,
// beside 512 kept for the rest of the service (its sockets, the database,
// the log, outside programs of its own); at least 16.
size_t RunSlotsForOpenFiles(uint64_t limit);

class RunSlots {
 public:
  explicit RunSlots(size_t slots) : free_(slots), slots_(slots) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // A slot held until it goes out of scope.
  class Held {
   public:
    explicit Held(RunSlots* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->Give();
    }

   private:
    RunSlots* owner_;
  };

  Held Take();
  size_t slots() const { return slots_; }

 private:
  void Give();

  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
  const size_t slots_;
};

}  // namespace trel
