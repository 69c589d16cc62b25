#pragma once
// Builds tiny RPMs at test time with the real rpmbuild, from a spec the test
// describes, so no binary package is ever committed.
//
//   RpmSpec spec;                                   // hello-1.0-1, noarch
//   spec.name = "foo"; spec.epoch = 2;
//   spec.header_lines = {"URL: https://example.org/foo"};
//   spec.source_files = {{"README", "hi\n"}};        // Source0: foo-1.0.tar.gz
//   std::filesystem::path srpm = BuildSourceRpm(spec, dir);   // dir/foo-1.0-1.src.rpm
//   std::filesystem::path rpm = BuildBinaryRpm(spec, dir);    // dir/foo-1.0-1.noarch.rpm
//
//   RpmSigner signer(dir);                           // throwaway gpg key in dir
//   signer.Sign(rpm);                                // rpmsign --addsign (with the v3 PGP tag)
//
// Failures throw std::runtime_error carrying the tool's output, which
// GoogleTest reports as a failed test.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trel::testing {

struct RpmSpec {
  std::string name = "hello";
  std::string version = "1.0";
  std::string release = "1";
  std::optional<long> epoch;
  std::string summary = "A tiny test package";
  std::string license = "MIT";
  std::string description = "A tiny package built by a test.";
  bool noarch = true;
  // Further preamble lines, verbatim: "URL: ...", "BuildRequires: gcc",
  // "Patch0: fix.patch", "Source1: extra.conf" ...
  std::vector<std::string> header_lines;
  // Files of the Source0 tarball <name>-<version>.tar.gz, relative to its
  // top directory <name>-<version>/. Empty: no Source0 at all.
  std::map<std::string, std::string> source_files;
  // Further files placed beside the tarball in SOURCES (patches, Source1 ...).
  std::map<std::string, std::string> extra_sources;
  // Section bodies. Unset means: %prep "%setup -q" when there is a tarball;
  // no %build; %install writes %{_datadir}/<name>/README; %files lists
  // %{_datadir}/<name>.
  std::optional<std::string> prep;
  std::optional<std::string> build;
  std::optional<std::string> install;
  std::optional<std::string> files;
  // The spec file's name; empty: <name>.spec.
  std::string spec_file_name;
  // Appended verbatim after %files: %pre, %post, %changelog ...
  std::string extra_sections;
};

// The spec file text rpmbuild is given.
std::string RpmSpecText(const RpmSpec& spec);

// rpmbuild -bs / -bb in a private top directory; the package is copied to
// out_dir (created when missing) and its path returned.
std::filesystem::path BuildSourceRpm(const RpmSpec& spec, const std::filesystem::path& out_dir);
std::filesystem::path BuildBinaryRpm(const RpmSpec& spec, const std::filesystem::path& out_dir);

// Rewrites the source package in place so that its header flags no file as
// the spec file, as in older or hand-made packages: the spec bit (0x20) is
// cleared in every RPMTAG_FILEFLAGS value. The header's digests no longer
// match; the service reads headers without checking them.
void ClearSpecFileFlag(const std::filesystem::path& srpm);

// A throwaway gpg key (no passphrase) in its own GNUPGHOME under work_dir.
class RpmSigner {
 public:
  explicit RpmSigner(const std::filesystem::path& work_dir);
  ~RpmSigner();  // stops the gpg-agent the key started
  RpmSigner(const RpmSigner&) = delete;
  RpmSigner& operator=(const RpmSigner&) = delete;

  // rpmsign --addsign; with v3 the signature also lands in the PGP tag
  // (1002 in the signature header, SIGPGP in the merged one).
  void Sign(const std::filesystem::path& rpm, bool v3 = true) const;
  // The key id as rpm prints it: 16 lower-case hex digits.
  const std::string& key_id() const { return key_id_; }
  const std::filesystem::path& gnupg_home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::string key_id_;
};

}  // namespace trel::testing
