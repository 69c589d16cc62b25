/*
 * Maps a package row to its places below the hook directory and keeps the record that carries
 * rpm's build subdirectory from preparation to the checks. The name helpers work on text alone,
 * while getUnzipPath and PreparedSpecFile may also look at the disk. RecordBuildSubdir writes the
 * record and getUnzipPath reads it back, both holding the name to the same plain-name rule;
 * without a usable record the content of BUILD/ decides. Lookups report failure as an empty text
 * or no value.
 */
#include "pipeline/unzip_path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/logger.h"
#include "core/paths.h"
#include "exec/command_text.h"
#include "pipeline/archive_extract.h"
#include "pkg/package_name.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool IsRealDirectory(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// One path element: not empty, no slash, not "." or "..", nothing below a
// blank (no line ends, no control characters).
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // The cast keeps bytes of UTF-8 names, negative where char is signed, from passing for control
  // characters.
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// The recorded build subdirectory: a regular file (not a link) holding one
// plain name and a line end.
std::optional<std::string> RecordedBuildSubdir(const std::string& unpack_dir) {
  const std::string record = unpack_dir + "/" + kBuildSubdirRecord;
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO of this name from blocking
  // the caller before fstat can turn it down.
  const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Room for the longest plain name (255) and its line end. A longer file is cut at 300 bytes and
  // then fails the line-end or the length test.
  char buf[300];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // Below 2 covers a failed read (-1), an empty file and a lone line end.
  if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
  std::string name(buf, static_cast<size_t>(n - 1));
  if (!IsPlainName(name)) return std::nullopt;
  return name;
}

// Cuts by length without comparing the suffix: with n = 8, "foo-1.0.src.rpm" gives "foo-1.0", and
// ".src.rpm" alone gives none.
std::optional<std::string> DropSuffix(std::string name, size_t n) {
  if (name.size() <= n) return std::nullopt;
  name.resize(name.size() - n);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

PackageKind PackageKindOf(std::string_view srpm_name, std::string_view is_commerce) {
  // Tested first, so a name holding both ".deb" and ".rpm" counts as Debian. Any non-empty
  // is_commerce means commercial.
  if (Has(srpm_name, ".deb")) return is_commerce.empty() ? PackageKind::kDebian : PackageKind::kDebianCommercial;
  if (Has(srpm_name, ".rpm") && !Has(srpm_name, ".src.rpm")) return PackageKind::kBinaryRpm;
  return PackageKind::kSourceRpm;
}

std::optional<std::string> SourceUnpackDirName(std::string_view srpm_name) {
  return DropSuffix(LastPathElement(srpm_name), 8);
}

std::string SourceUnpackDir(int64_t xflow_id, std::string_view srpm_name) {
  const std::optional<std::string> dir = SourceUnpackDirName(srpm_name);
  return dir ? Paths::HookDir(xflow_id) + "/" + *dir : std::string();
}

std::string EpochFreeName(std::string_view srpm_name) { return RemoveEpoch(LastPathElement(srpm_name)); }

// The epoch goes before the suffix: "foo_1:2.0.deb" becomes "foo_2.0.deb", then "foo_2.0".
std::optional<std::string> DebianLabel(std::string_view srpm_name) { return DropSuffix(EpochFreeName(srpm_name), 4); }

// The branch and Debian cases build their path from the row alone, without checking that it
// exists; the source package case answers from what is on disk.
std::string getUnzipPath(const HookTaskList& row) {
  const std::string hook_dir = Paths::HookDir(row.XflowId);
  if (row.XflowType == "tagbuild" || row.XflowType == "untag") return "";
  if (row.XflowType == "upstream_patch") {
    // A branch may hold slashes (release/1.0) but never leaves the directory.
    if (!IsSafeMemberName(row.Branch)) return "";
    return hook_dir + "/" + row.Branch;
  }
  if (Has(row.SrpmName, ".deb")) {
    if (!row.IsCommerce.empty()) {
      const std::string name = EpochFreeName(row.SrpmName);
      return name.empty() ? "" : hook_dir + "/" + name;
    }
    const std::optional<std::string> label = DebianLabel(row.SrpmName);
    if (!label) return "";
    // The label appears twice: once for the unpack directory, once for the tree inside its BUILD/.
    return hook_dir + "/" + *label + "/BUILD/" + *label;
  }
  // Any name without ".deb" arrives here, a binary RPM's too; it gets the empty text unless its
  // shortened name leads to a directory with a real BUILD/.
  const std::optional<std::string> dir = SourceUnpackDirName(row.SrpmName);
  if (!dir) return "";
  const std::string unpack_dir = hook_dir + "/" + *dir;
  const std::string base = unpack_dir + "/BUILD";
  // BUILD itself must be a directory, not a link to one elsewhere.
  if (!IsRealDirectory(base)) return "";
  if (const std::optional<std::string> subdir = RecordedBuildSubdir(unpack_dir)) {
    // A record whose directory is gone is passed over, and the scan below decides.
    if (IsRealDirectory(base + "/" + *subdir)) return base + "/" + *subdir;
  }
  std::error_code ec;
  size_t entries = 0;
  std::string only_dir;
  bool any_dir = false;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    // Files and links count as well, so one directory beside a stray file makes two entries and
    // the answer is BUILD/ itself.
    ++entries;
    // A symbolic link is not a directory here, even when it points to one.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      any_dir = true;
      only_dir = it->path().filename().string();
    }
  }
  if (ec || !any_dir) return "";
  return entries == 1 ? base + "/" + only_dir : base;
}

void RecordBuildSubdir(const std::string& unpack_dir, const std::string& name) {
  const std::string record = unpack_dir + "/" + kBuildSubdirRecord;
  if (!IsPlainName(name) || !IsRealDirectory(unpack_dir + "/BUILD/" + name)) {
    // Dropping the record keeps a name from an earlier preparation from steering the checks.
    // ENOENT is no failure, since absence is the goal.
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      TLOG_WARN("remove {}: {}", LogSafe(record), ErrnoText(errno));
    }
    return;
  }
  // Written beside (under a name no payload file has) and renamed over: a
  // reader sees the old record or the new.
  std::string temp = record + ".XXXXXX";
  // mkostemp replaces the X's in place, so temp holds the real file name afterwards.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  const std::string line = name + "\n";
  // mkostemp creates the file with mode 0600; this lets other users read the record.
  const bool written = fd >= 0 && ::fchmod(fd, 0644) == 0 &&
                       ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  // On failure the old record is removed along with the temporary file: having none sends
  // getUnzipPath to its scan, while an outdated one could name the wrong tree.
  if (!written || ::rename(temp.c_str(), record.c_str()) != 0) {
    TLOG_WARN("write {}: {}", LogSafe(record), ErrnoText(errno));
    if (fd >= 0) ::unlink(temp.c_str());
    ::unlink(record.c_str());
  }
}

std::optional<std::string> PreparedSpecFile(const std::string& unpack_dir, const std::string& flagged) {
  const std::string flagged_name = LastPathElement(flagged);
  // The flagged name wins without a look at the disk, so the caller may get a path where no file
  // exists.
  if (!flagged_name.empty()) return unpack_dir + "/" + flagged_name;
  std::vector<std::string> specs;
  std::error_code ec;
  for (fs::directory_iterator it(unpack_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    // The size test leaves out a file named just ".spec"; the type is asked without following
    // links, so a link to a spec file does not count.
    if (name.size() > 5 && name.ends_with(".spec") && it->symlink_status(type_ec).type() == fs::file_type::regular) {
      specs.push_back(name);
    }
  }
  // A listing that broke off may have missed a second spec file, so it gives none even if one was
  // found.
  if (ec || specs.size() != 1) return std::nullopt;
  return unpack_dir + "/" + specs.front();
}

}  // namespace trel
