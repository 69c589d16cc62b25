#pragma once
// The caps of every unpack, against archive bombs: bytes written, entries
// read, path elements of one entry name. Process-wide, set once at start-up
// from the settings (and by tests); generous defaults until then.

#include <cstdint>

namespace trel {

struct UnpackLimits {
  int64_t max_bytes = int64_t{20} << 30;
  int64_t max_entries = 1000000;
  int64_t max_depth = 64;
};

void SetUnpackLimits(const UnpackLimits& limits);
UnpackLimits CurrentUnpackLimits();

}  // namespace trel
