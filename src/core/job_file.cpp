/*
 * Turns the YAML job file into a JobFile. LoadYaml converts the parser's exceptions to text,
 * Section finds a list below the top-level map, and the two decoders build the vectors.
 * InitYamlConfig and ReadJobFile share these steps and differ in what a failure does: the first
 * prints it and carries on, the second returns it for the file and the job list.
 */
#include "core/job_file.h"

#include <iostream>

#include <yaml-cpp/yaml.h>

namespace trel {
namespace {

// `root` is meaningful only while read_error is empty; both readers test that first.
struct Parsed {
  YAML::Node root;
  std::string read_error;
};

Parsed LoadYaml(const std::string& path) {
  Parsed p;
  try {
    p.root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    p.read_error = "open " + path + ": no such file or unreadable";
  } catch (const YAML::Exception& e) {
    p.read_error = e.what();
  }
  return p;
}

// A missing parent gives a default Node, which is null, and a missing key gives an undefined one.
// The decoders test for both and return an empty list.
YAML::Node Section(const YAML::Node& root, const char* key) {
  if (!root.IsMap()) return YAML::Node();
  YAML::Node top = root["trel_hook"];
  if (!top || !top.IsMap()) return YAML::Node();
  return top[key];
}

Result<std::vector<CornJob>> DecodeCornJobs(const YAML::Node& node) {
  std::vector<CornJob> jobs;
  if (!node || node.IsNull()) return jobs;
  if (!node.IsSequence()) return Fail("expected a list of {job_name, job_time} records");
  try {
    for (const YAML::Node& item : node) {
      // A null entry keeps its place in the list as a job with an empty name and time.
      if (item.IsNull()) {
        jobs.push_back({});
        continue;
      }
      if (!item.IsMap()) return Fail("expected a map with job_name and job_time");
      CornJob job;
      // A missing key leaves the field empty. A value that cannot be read as a string throws, and
      // the whole list is then given up, including jobs already decoded.
      if (item["job_name"]) job.JobName = item["job_name"].as<std::string>();
      if (item["job_time"]) job.JobTime = item["job_time"].as<std::string>();
      jobs.push_back(std::move(job));
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return jobs;
}

Result<std::vector<std::string>> DecodeNames(const YAML::Node& node) {
  std::vector<std::string> names;
  if (!node || node.IsNull()) return names;
  if (!node.IsSequence()) return Fail("compatibility_jump: expected a list of names");
  try {
    for (const YAML::Node& item : node) names.push_back(item.IsNull() ? "" : item.as<std::string>());
  } catch (const YAML::Exception& e) {
    return Fail(std::string("compatibility_jump: ") + e.what());
  }
  return names;
}

}  // namespace

std::string FormatList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

JobFile InitYamlConfig(const std::string& path) {
  JobFile file;
  Parsed p = LoadYaml(path);
  if (!p.read_error.empty()) {
    std::cout << "Error reading config file: " << p.read_error << "\n";
  } else {
    // Set before decoding, so a file that parses as YAML counts as read even when one of its lists
    // is bad.
    file.read = true;
    if (auto jobs = DecodeCornJobs(Section(p.root, "corn_job"))) {
      file.corn_job = std::move(*jobs);
    } else {
      std::cout << "Error unmarshaling corn_job: " << jobs.error().what() << "\n";
    }
    // Decoded independently of corn_job, so a bad job list does not cost the skip list.
    if (auto names = DecodeNames(Section(p.root, "compatibility_jump"))) {
      file.compatibility_jump = std::move(*names);
    } else {
      std::cout << names.error().what() << "\n";
    }
  }
  std::cout << FormatList(file.compatibility_jump) << std::endl;
  return file;
}

Result<JobFile> ReadJobFile(const std::string& path) {
  Parsed p = LoadYaml(path);
  if (!p.read_error.empty()) return Fail(p.read_error);
  JobFile file;
  file.read = true;
  auto jobs = DecodeCornJobs(Section(p.root, "corn_job"));
  if (!jobs) return Fail(Wrap("corn_job: ", jobs.error()));
  file.corn_job = std::move(*jobs);
  // A skip list that does not decode leaves compatibility_jump empty and the call still succeeds.
  if (auto names = DecodeNames(Section(p.root, "compatibility_jump"))) file.compatibility_jump = std::move(*names);
  return file;
}

}  // namespace trel
