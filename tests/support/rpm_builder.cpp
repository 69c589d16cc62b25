/*
 * Turns an RpmSpec into a package by writing the spec file and its sources into a private tree,
 * running rpmbuild there and copying the result out. Source and binary builds share one routine
 * and differ in the rpmbuild flag and the result directory. External tools are started by one
 * spawning helper, whose throwing wrapper turns a non-zero exit into an exception with the tool's
 * output. The signer creates its key on construction and finds it again through the same
 * GNUPGHOME, while clearing the spec flag edits the package bytes without any tool.
 */
#include "support/rpm_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace trel::testing {
namespace fs = std::filesystem;

namespace {

struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string output;
};

// Runs argv (PATH lookup) with stdin from /dev/null and stdout+stderr into
// one text; `env` entries ("NAME=value") are added to the environment.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  // A file rather than a pipe collects the output, so the child can write any amount while the
  // parent does nothing but wait for it.
  char out_template[] = "/tmp/rpm-builder-out-XXXXXX";
  int out_fd = mkstemp(out_template);
  if (out_fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  close(out_fd);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& add : env) {
      // Compares up to and including the '=', so that only the very same name is replaced: for
      // "GNUPGHOME=/x" the first 10 characters must match.
      if (entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0) overridden = true;
    }
    if (!overridden) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  // The pointers lead into the strings of env_text, so they are taken only once that vector has
  // its final size.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_template, O_WRONLY | O_TRUNC, 0);
  // The actions run in the order they were added, so descriptor 2 becomes a copy of the already
  // redirected 1. Both then share one file offset and do not overwrite each other's text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  // posix_spawnp returns the error number itself, which is why rc and not errno goes to strerror.
  if (rc != 0) {
    unlink(out_template);
    throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which RunOrThrow treats as a failure like any other
  // non-zero status.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream in(out_template, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  result.output = ss.str();
  unlink(out_template);
  return result;
}

RunResult RunOrThrow(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  RunResult r = Run(argv, env);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error(fmt::format("`{}` failed (status {}):\n{}", cmd, r.status, r.output));
  }
  return r;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path MakeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so after the call tmpl holds the real directory name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

// Removes the private rpmbuild tree when the build ends, however it ends.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& prefix) : path(MakeTempDir(prefix)) {}
  ~TempDir() {
    // With an error code remove_all reports failure without a filesystem exception, which matters
    // when this runs while another exception unwinds Build.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path Build(const RpmSpec& spec, const fs::path& out_dir, bool source) {
  TempDir top("rpm-builder-");
  for (const char* d : {"SOURCES", "SPECS", "BUILD", "BUILDROOT", "RPMS", "SRPMS", "tmp"}) {
    fs::create_directories(top.path / d);
  }
  const std::string stem = spec.name + "-" + spec.version;
  if (!spec.source_files.empty()) {
    const fs::path staging = top.path / "staging";
    // The extra <name>-<version> level becomes the top directory in the tarball, because tar packs
    // it relative to staging. "%setup -q" expects to enter just that directory, for example
    // hello-1.0.
    for (const auto& [rel, text] : spec.source_files) WriteFile(staging / stem / rel, text);
    RunOrThrow({"tar", "-czf", (top.path / "SOURCES" / (stem + ".tar.gz")).string(), "-C", staging.string(), stem});
  }
  for (const auto& [name, text] : spec.extra_sources) WriteFile(top.path / "SOURCES" / name, text);
  const fs::path spec_path = top.path / "SPECS" / (spec.spec_file_name.empty() ? spec.name + ".spec" : spec.spec_file_name);
  WriteFile(spec_path, RpmSpecText(spec));

  // _topdir and _tmppath keep rpmbuild's work inside the private tree, and --nodeps lets a spec
  // name BuildRequires that are not installed.
  RunOrThrow({"rpmbuild", "--define", "_topdir " + top.path.string(), "--define",
              "_tmppath " + (top.path / "tmp").string(), "--nodeps", source ? "-bs" : "-bb", spec_path.string()});

  const fs::path results = top.path / (source ? "SRPMS" : "RPMS");
  fs::path built;
  // Binary packages land in a subdirectory per architecture, such as RPMS/noarch, hence the
  // recursive search. It stops at the first package found, so a spec that yields several gives
  // back just one.
  for (const auto& entry : fs::recursive_directory_iterator(results)) {
    if (entry.is_regular_file() && entry.path().extension() == ".rpm") {
      built = entry.path();
      break;
    }
  }
  if (built.empty()) throw std::runtime_error("rpmbuild produced no package in " + results.string());
  fs::create_directories(out_dir);
  const fs::path target = out_dir / built.filename();
  // The package has to leave the tree before `top` goes out of scope and deletes it.
  fs::copy_file(built, target, fs::copy_options::overwrite_existing);
  return target;
}

}  // namespace

std::string RpmSpecText(const RpmSpec& spec) {
  std::string t;
  // Keeps rpmbuild from adding a debuginfo package, which Build's search could otherwise pick up.
  t += "%define debug_package %{nil}\n";
  t += "Name: " + spec.name + "\n";
  t += "Version: " + spec.version + "\n";
  t += "Release: " + spec.release + "\n";
  if (spec.epoch) t += fmt::format("Epoch: {}\n", *spec.epoch);
  t += "Summary: " + spec.summary + "\n";
  t += "License: " + spec.license + "\n";
  if (spec.noarch) t += "BuildArch: noarch\n";
  if (!spec.source_files.empty()) t += "Source0: %{name}-%{version}.tar.gz\n";
  for (const auto& line : spec.header_lines) t += line + "\n";
  t += "\n%description\n" + spec.description + "\n";
  // An unset prep gets the default, but one set to an empty string stays empty; install and files
  // follow the same rule.
  t += "\n%prep\n" + spec.prep.value_or(spec.source_files.empty() ? "" : "%setup -q") + "\n";
  if (spec.build) t += "\n%build\n" + *spec.build + "\n";
  t += "\n%install\n" +
       spec.install.value_or("mkdir -p %{buildroot}%{_datadir}/%{name}\n"
                             "echo '%{name} %{version}' > %{buildroot}%{_datadir}/%{name}/README") +
       "\n";
  t += "\n%files\n" + spec.files.value_or("%{_datadir}/%{name}") + "\n";
  if (!spec.extra_sections.empty()) t += "\n" + spec.extra_sections + "\n";
  return t;
}

fs::path BuildSourceRpm(const RpmSpec& spec, const fs::path& out_dir) { return Build(spec, out_dir, true); }

void ClearSpecFileFlag(const fs::path& srpm) {
  std::string rpm;
  {
    // The inner block closes the input stream before the same path is opened for truncation below.
    std::ifstream in(srpm, std::ios::binary);
    rpm.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Reads a big-endian 32-bit number and throws when it would reach past the end, so a cut-off
  // package ends in an exception.
  const auto be32 = [&](size_t at) {
    if (at + 4 > rpm.size()) throw std::runtime_error("truncated package " + srpm.string());
    return (uint32_t(uint8_t(rpm[at])) << 24) | (uint32_t(uint8_t(rpm[at + 1])) << 16) |
           (uint32_t(uint8_t(rpm[at + 2])) << 8) | uint32_t(uint8_t(rpm[at + 3]));
  };
  // The lead (96 bytes), the signature header padded to 8 bytes, then the
  // main header: 8 bytes of magic, the entry count, the data size, 16 bytes
  // per entry (tag, type, offset, count), the data.
  size_t at = 96;
  // Skips the signature header: 16 bytes of intro, 16 per entry, then its data. With 5 entries and
  // 100 data bytes, 96 + 16 + 80 + 100 gives 292, which the next line rounds up to 296.
  at += 16 + 16 * size_t(be32(at + 8)) + size_t(be32(at + 12));
  at = (at + 7) / 8 * 8;
  const size_t entries = be32(at + 8);
  const size_t data = at + 16 + 16 * entries;
  bool found = false;
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = at + 16 + 16 * i;
    if (be32(entry) != 1037 /* RPMTAG_FILEFLAGS */) continue;
    found = true;
    for (size_t v = 0; v < be32(entry + 12); ++v) {
      // The entry's offset counts from the start of the data area, and each flag value takes 4
      // bytes, one per packaged file.
      const size_t value = data + be32(entry + 8) + 4 * v;
      // Called only for its bounds check, which must come before the write to value + 3.
      be32(value);  // in range
      // The lowest byte comes last in big-endian order, so the bit is cleared there: 0x21 becomes
      // 0x01 and the other flags stay.
      rpm[value + 3] = static_cast<char>(uint8_t(rpm[value + 3]) & ~0x20u);
    }
  }
  if (!found) throw std::runtime_error("no file flags in " + srpm.string());
  std::ofstream(srpm, std::ios::binary | std::ios::trunc) << rpm;
}

fs::path BuildBinaryRpm(const RpmSpec& spec, const fs::path& out_dir) { return Build(spec, out_dir, false); }

RpmSigner::RpmSigner(const fs::path& work_dir) {
  fs::create_directories(work_dir);
  home_ = work_dir / "gnupg";
  fs::create_directories(home_);
  // gpg warns about a home directory that others can access, so only the owner keeps rights.
  fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> env = {"GNUPGHOME=" + home_.string()};
  RunOrThrow({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Test Signer <signer@example.invalid>",
              "rsa2048", "sign", "never"},
             env);
  RunResult listing = RunOrThrow({"gpg", "--batch", "--with-colons", "--list-keys"}, env);
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pub:", 0) == 0) {
      // pub:u:2048:1:<keyid>:...
      std::vector<std::string> fields;
      std::stringstream ls(line);
      for (std::string f; std::getline(ls, f, ':');) fields.push_back(f);
      // The key id is the fifth colon-separated field, index 4. Only the first "pub" record is
      // looked at, which is enough because this home holds a single key.
      if (fields.size() > 4) key_id_ = fields[4];
      break;
    }
  }
  for (char& c : key_id_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key_id_.empty()) throw std::runtime_error("no key id in gpg output:\n" + listing.output);
}

// gpg-agent outlives the gpg command that started it, so it is told to stop here. Run is used
// without a status check and exceptions are swallowed, since a destructor must not throw; the home
// directory itself stays on disk.
RpmSigner::~RpmSigner() {
  try {
    Run({"gpgconf", "--homedir", home_.string(), "--kill", "gpg-agent"}, {"GNUPGHOME=" + home_.string()});
  } catch (...) {
  }
}

void RpmSigner::Sign(const fs::path& rpm, bool v3) const {
  // "_gpg_name" picks the key by a part of the user id given in the constructor, so the two texts
  // must keep matching.
  std::vector<std::string> argv = {"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define",
                                   "_gpg_name Test Signer"};
  if (v3) argv.push_back("--rpmv3");
  argv.push_back("--addsign");
  argv.push_back(rpm.string());
  RunOrThrow(argv, {"GNUPGHOME=" + home_.string()});
}

}  // namespace trel::testing
