#pragma once
// Every fixed directory and file of the service. By default these are the
// service's fixed locations; when TREL_HOOK_ROOT is set it is put in front of
// each of them, so tests and local runs use a private tree.

#include <string>
#include <string_view>

namespace trel {

class Paths {
 public:
  // Reads TREL_HOOK_ROOT once per call (cheap; tests may change it).
  static std::string Root();
  // Root() + absolute, e.g. Under("/opt/files/trel/hook").
  static std::string Under(std::string_view absolute);

  static std::string ConfigIni() { return Under("/etc/quen-vardo/trel-hook/config.ini"); }
  static std::string ConfigYaml() { return Under("/etc/quen-vardo/trel-hook/config.yaml"); }
  static std::string ConfigDir() { return Under("/etc/quen-vardo/trel-hook"); }
  // Hook directory root; a workflow's directory is HookRoot()/<xflow id>.
  static std::string HookRoot() { return Under("/opt/files/trel/hook"); }
  static std::string HookDir(long long xflow_id);
  static std::string TmpSrcDir() { return Under("/opt/files/trel/tmp/src"); }
  static std::string LectotypeDir() { return Under("/opt/files/vardo/appendix/lectotype"); }
  static std::string SensitiveReportDir() { return Under("/opt/files/hook/repo/sensitive"); }
  static std::string FortifyReportDir() { return Under("/opt/files/hook/repo/fortify"); }
  static std::string CompatibilityReportDir() { return Under("/opt/files/hook/repo/compatibility"); }
  static std::string LicenseReportDir() { return Under("/opt/files/hook/repo/license"); }
  static std::string FortifyDir() { return Under("/opt/files/hook/fortify"); }
  static std::string QaxDir() { return Under("/opt/files/hook/qaxsafe"); }
  // Relative to the working directory, as the service has always logged.
  static std::string LogDir() { return "./logs/hook"; }
  // The service's own state on this machine, beside its logs: records of the
  // programs it runs (exec/child_records.h). Never on shared storage: what it
  // holds are this machine's process ids.
  static std::string RunDir() { return "./run"; }
  // Where this instance spools uploads until they are moved to their hook
  // directory: HookRoot()/.uploads/<instance id, made a safe file name>, on the
  // hook root's file system (so the move is a rename) and no other instance's.
  static std::string UploadSpoolDir(std::string_view instance_id);
};

// The last path element of a name that comes from outside (a package file
// name, an uploaded name, a report name): the text after the last '/' (and,
// when backslash is true, the last '\'). "." and ".." give the empty text, so
// a caller can never address a parent directory through it.
std::string LastPathElement(std::string_view name, bool backslash = false);

}  // namespace trel
