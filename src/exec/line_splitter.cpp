/*
 * Cuts arriving chunks at LF and hands each line to the sink in order. Feed keeps an unfinished
 * tail in pending_ and joins it to the next chunk; Finish sends what is left at the end. Once
 * failed_ is set, both return false without calling the sink.
 */
#include "exec/line_splitter.h"

#include <cstring>

namespace trel {

bool LineSplitter::Emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineBytes) {
    failed_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    return false;
  }
  sink_(line);
  return true;
}

bool LineSplitter::Feed(std::string_view data) {
  if (failed_) return false;
  while (!data.empty()) {
    const void* found = std::memchr(data.data(), '\n', data.size());
    if (!found) {
      pending_.append(data);
      // One byte more than the limit is allowed only while it may be the CR
      // of a CRLF that has not arrived yet.
      if (pending_.size() > kMaxLineBytes + 1 ||
          (pending_.size() == kMaxLineBytes + 1 && pending_.back() != '\r')) {
        failed_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
        return false;
      }
      return true;
    }
    const size_t n = static_cast<const char*>(found) - data.data();
    bool ok;
    // A line that lies wholly in this chunk goes out as a view, without a copy.
    if (pending_.empty()) {
      ok = Emit(data.substr(0, n));
    } else {
      pending_.append(data.substr(0, n));
      ok = Emit(pending_);
      pending_.clear();
    }
    if (!ok) return false;
    data.remove_prefix(n + 1);
  }
  return true;
}

bool LineSplitter::Finish() {
  if (failed_) return false;
  if (pending_.empty()) return true;
  // Emptying pending_ first means a second Finish sends nothing twice.
  std::string last;
  last.swap(pending_);
  return Emit(last);
}

}  // namespace trel
