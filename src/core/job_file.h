#pragma once
// The scheduled-job file (YAML): trel_hook.corn_job and trel_hook.compatibility_jump.

#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

struct CornJob {
  std::string JobName;  // job_name
  std::string JobTime;  // job_time, an interval such as 30s, 5m, 1h
};

struct JobFile {
  std::vector<CornJob> corn_job;                // file order
  std::vector<std::string> compatibility_jump;  // compatibility skip list
  bool read = false;                            // the file was read and parsed (it is then watched)
};

// Start-up read: prints "Error reading config file: %s\n",
// "Error unmarshaling corn_job: %s\n" or the skip list's decoder error to
// standard output and goes on with empty lists; finally prints the skip list
// in brackets ("[a b]", "[]").
JobFile InitYamlConfig(const std::string& path);

// The same reader without printing, for the reload: an unreadable or
// unparsable file is an error; a corn_job list that does not decode is an
// error of its own (prefixed "corn_job: ").
Result<JobFile> ReadJobFile(const std::string& path);

// The skip list as start-up prints it: "[a b c]".
std::string FormatList(const std::vector<std::string>& names);

}  // namespace trel
