#pragma once
// A condition under which the compatibility evaluation cannot go on (a report
// page that cannot be fetched, an unusable report name, ...). It ends the run
// as an unexpected failure: the check's recovery wrapper logs it and marks
// the row failed with "执行失败".

#include <stdexcept>
#include <string>

namespace trel {

class CompatibilityAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trel
