#pragma once
// The scanning tools the scanner checks drive, set up for one test:
//
//   FortifyTools fortify(root);  // analyser + report generator stand-ins under
//                                // Paths::FortifyDir()/bin, state in root/fortify-state
//   fortify.Set("foo-1.0", "scan.rc", "1");       // behaviour for build id foo-1.0
//   fortify.Calls()                               // what the stand-ins were called with
//
//   QaxTools qax(root);          // qaxScanTools + qaxsafed under Paths::QaxDir()
//   qax.Set("foo-1.0", "scan.out", "all json:\n{...}\n");
//
//   ClamSignature sig;           // one-line signature databases in clamav's own
//                                // database directory, removed again by the last user
//   sig.Infected()               // file content clamscan reports as infected
//   sig.Eicar()                  // the EICAR test file, reported as Eicar-Test-Signature
//
// The stand-ins are programs in tests/fakes/ (see their heads for the files
// that steer them). TREL_HOOK_ROOT must already point into `root`.

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/files.h"

namespace trel::testing {

// One recorded call of a stand-in.
struct ToolCall {
  std::string kind;  // clean, translate, scan, report-pdf, report-xml (empty for the QAX tool)
  std::string cwd;
  std::vector<std::string> args;
};

// Reads a calls file: [kind line,] working directory, arguments, "--".
inline std::vector<ToolCall> ReadCalls(const std::filesystem::path& file, bool with_kind) {
  std::vector<ToolCall> calls;
  std::ifstream in(file);
  std::string line;
  ToolCall call;
  int field = 0;
  while (std::getline(in, line)) {
    if (line == "--") {
      calls.push_back(call);
      call = {};
      field = 0;
      continue;
    }
    if (with_kind && field == 0) {
      call.kind = line;
    } else if (field == (with_kind ? 1 : 0)) {
      call.cwd = line;
    } else {
      call.args.push_back(line);
    }
    ++field;
  }
  return calls;
}

class FortifyTools {
 public:
  explicit FortifyTools(const std::filesystem::path& root) : state_(root / "fortify-state") {
    namespace fs = std::filesystem;
    const fs::path bin = Paths::FortifyDir() + "/bin";
    fs::create_directories(bin);
    fs::create_directories(state_);
    for (const char* tool : {"sourceanalyzer", "ReportGenerator"}) {
      fs::copy_file(std::string(TREL_FAKES_DIR) + "/" + tool, bin / tool, fs::copy_options::overwrite_existing);
    }
    WriteFile(Paths::FortifyDir() + "/Core/config/reports/DefaultReportDefinition.xml", "<Template/>\n");
    setenv("FAKE_FORTIFY_DIR", state_.c_str(), 1);
  }
  ~FortifyTools() { unsetenv("FAKE_FORTIFY_DIR"); }
  FortifyTools(const FortifyTools&) = delete;
  FortifyTools& operator=(const FortifyTools&) = delete;

  // Behaviour for one build id ("" for every build id).
  void Set(const std::string& build_id, const std::string& file, const std::string& content) {
    WriteFile(build_id.empty() ? state_ / file : state_ / build_id / file, content);
  }
  std::vector<ToolCall> Calls() const { return ReadCalls(state_ / "calls", true); }
  std::vector<ToolCall> Calls(const std::string& build_id) const {
    std::vector<ToolCall> out;
    for (const ToolCall& c : Calls()) {
      for (size_t i = 0; i + 1 < c.args.size(); ++i) {
        if ((c.args[i] == "-b" && c.args[i + 1] == build_id) ||
            (c.args[i] == "-source" && std::filesystem::path(c.args[i + 1]).stem() == build_id)) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
  const std::filesystem::path& state() const { return state_; }

 private:
  std::filesystem::path state_;
};

class QaxTools {
 public:
  explicit QaxTools(const std::filesystem::path& root) : state_(root / "qax-state") {
    namespace fs = std::filesystem;
    fs::create_directories(Paths::QaxDir());
    fs::create_directories(state_);
    for (const char* tool : {"qaxScanTools", "qaxsafed"}) {
      fs::copy_file(std::string(TREL_FAKES_DIR) + "/" + tool, Paths::QaxDir() + "/" + tool,
                    fs::copy_options::overwrite_existing);
    }
    setenv("FAKE_QAX_DIR", state_.c_str(), 1);
  }
  ~QaxTools() { unsetenv("FAKE_QAX_DIR"); }
  QaxTools(const QaxTools&) = delete;
  QaxTools& operator=(const QaxTools&) = delete;

  // Behaviour for the scan of one directory (by its last element; "" for all).
  void Set(const std::string& dir_name, const std::string& file, const std::string& content) {
    WriteFile(dir_name.empty() ? state_ / file : state_ / dir_name / file, content);
  }
  std::vector<ToolCall> Calls() const { return ReadCalls(state_ / "calls", false); }
  bool DaemonStarted() const { return std::filesystem::exists(state_ / "started"); }

 private:
  std::filesystem::path state_;
};

// Two signature databases of one line each in clamav's database directory
// (TREL_CLAMAV_DB_DIR, default /var/lib/clamav): a body signature that
// matches Infected(), and the MD5 signature of the EICAR test file, which
// ClamAV's own databases (not installed here) would name
// Win.Test.EICAR_HDB-1. Test programs running at the same time share the
// files: each holds a shared lock on a lock file while it may scan, and only
// the last one to leave (the one that gets the lock exclusively) removes
// them, so no clamscan ever loads a directory while a file in it vanishes.
// Each file is written under a temporary name and renamed, so a clamscan
// never reads half of it. ok() is false when the directory cannot be written
// (not root).
class ClamSignature {
 public:
  ClamSignature() {
    const char* configured = std::getenv("TREL_CLAMAV_DB_DIR");
    const std::filesystem::path dir = configured ? configured : "/var/lib/clamav";
    files_ = {dir / "trel-test.ndb", dir / "trel-test-eicar.hdb"};
    lock_ = ::open((std::filesystem::temp_directory_path() / "trel-clamav-signature.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ < 0 || ::flock(lock_, LOCK_SH) != 0) return;
    std::ostringstream hex;
    for (unsigned char c : std::string(kMarker)) hex << std::hex << (c >> 4) << (c & 15);
    const std::string eicar = Eicar();
    ok_ = Install(files_[0], "Trel.Test.Marker:0:*:" + hex.str() + "\n") &&
          Install(files_[1], Md5Hex(eicar) + ":" + std::to_string(eicar.size()) + ":Eicar-Test-Signature\n");
  }
  ~ClamSignature() {
    if (lock_ < 0) return;
    ::flock(lock_, LOCK_UN);
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      for (const auto& file : files_) std::filesystem::remove(file, ec);
    }
    ::close(lock_);
  }
  ClamSignature(const ClamSignature&) = delete;
  ClamSignature& operator=(const ClamSignature&) = delete;

  bool ok() const { return ok_; }
  // Content clamscan finds infected while the signature is installed.
  static std::string Infected() { return std::string("some bytes before ") + kMarker + " and after\n"; }
  // The 68 bytes of the EICAR anti-virus test file, put together at run time
  // so that no source file holds them whole.
  static std::string Eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }

 private:
  static bool Install(const std::filesystem::path& file, const std::string& line) {
    const std::filesystem::path tmp =
        file.parent_path() / (".trel-test-" + std::to_string(::getpid()) + "-" + file.filename().string() + ".tmp");
    {
      std::ofstream out(tmp);
      out << line;
      if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    return !ec;
  }
  static std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::ostringstream hex;
    for (unsigned i = 0; i < size; ++i) hex << std::hex << (digest[i] >> 4) << (digest[i] & 15);
    return hex.str();
  }

  static constexpr const char* kMarker = "TREL-TEST-VIRUS-MARKER-7c1e";
  std::vector<std::filesystem::path> files_;
  int lock_ = -1;
  bool ok_ = false;
};

}  // namespace trel::testing
