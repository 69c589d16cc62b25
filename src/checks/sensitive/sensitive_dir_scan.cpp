/*
 * Walks a directory tree depth first, in name order, and runs the sensitive-word scanner on its
 * regular files. Directory recurses and hands files to File, which appends at most one record per
 * file to the caller's findings. Entries are opened relative to their parent's descriptor, while
 * the joined paths serve messages and records. A failed Status unwinds the whole walk, but
 * findings gathered before it stay in the result.
 */
#include "checks/sensitive/sensitive_dir_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "checks/sensitive/sensitive_file_scan.h"
#include "exec/command_text.h"

namespace trel {
namespace {

using sensitive::Sensitive;

// O_NOFOLLOW makes the open fail if the entry has become a symbolic link since it was listed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from hanging on a FIFO without a writer, should one have taken the
// file's place.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The walk keeps one descriptor open per directory level; a tree nested
// deeper than this (no real source tree is) stops the walk instead of
// taking descriptors the rest of the service needs.
constexpr int kMaxDepth = 256;

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// The root without "." and ".." elements, doubled or trailing slashes.
std::string CleanPath(const std::string& path) {
  // Works on the text alone: "a/./b//c/.." becomes "a/b/", and the loop then drops the slash. A
  // lone "/" is kept.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// The check for a final slash keeps children of the root "/" from becoming "//name".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

class Walk {
 public:
  Walk(const SensitivePatterns& patterns, const SensitiveLimits& limits, std::vector<Sensitive>* findings)
      : scanner_(patterns, limits), limits_(limits), findings_(findings) {}

  Status Root(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return Fail(SysError("lstat", root, errno));
    // Used for messages only. The opens take `root` as given, because removing ".." from the text
    // can name another directory when a link is involved.
    const std::string clean = CleanPath(root);
    if (S_ISREG(st.st_mode)) return File(AT_FDCWD, root, clean, ".");
    if (!S_ISDIR(st.st_mode)) return Ok();  // a symbolic link or special file is not followed
    const int fd = ::open(root.c_str(), kDirFlags);
    if (fd < 0) return Fail(SysError("open", root, errno));
    return Directory(fd, clean, "", 0);
  }

 private:
  // Holds a copy of the name, since the next readdir may overwrite the dirent.
  struct Entry {
    std::string name;
    unsigned char type;
  };

  // Walks the directory open on `fd` (taken over and closed here).
  Status Directory(int fd, const std::string& full, const std::string& relative, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // On failure fdopendir leaves `fd` with the caller, so it is closed here, and errno is saved
      // first because close may change it.
      const int err = errno;
      ::close(fd);
      return Fail(SysError("open", full, err));
    }
    const auto close_dir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(close_dir)> owned(dir, close_dir);

    std::vector<Entry> entries;
    while (true) {
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return Fail(SysError("readdirent", full, errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    // Directory order depends on the file system; sorting makes the order of the findings
    // repeatable.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    // Still owned by `dir`: it is closed together with it on every return and must not be closed
    // separately.
    const int dir_fd = ::dirfd(dir);
    for (Entry& entry : entries) {
      const std::string child = Join(full, entry.name);
      const std::string child_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      unsigned char type = entry.type;
      // Some file systems do not report the type, so it is looked up without following links.
      // DT_LNK then stands for whatever is neither directory nor regular file, and such entries
      // are skipped.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(SysError("lstat", child, errno));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        // The root has depth 0, so directories at depth 256 are still opened and one at depth 257
        // ends the walk.
        if (depth + 1 > kMaxDepth) {
          return Fail(fmt::format("open {}: more than {} nested directories", child, kMaxDepth));
        }
        const int sub = ::openat(dir_fd, entry.name.c_str(), kDirFlags);
        if (sub < 0) return Fail(SysError("open", child, errno));
        if (Status s = Directory(sub, child, child_relative, depth + 1); !s) return s;
      } else if (type == DT_REG) {
        if (Status s = File(dir_fd, entry.name, child, child_relative); !s) return s;
      }
    }
    return Ok();
  }

  Status File(int dir_fd, const std::string& name, const std::string& full, const std::string& relative) {
    Sensitive found;
    bool within_limits = true;
    found.FilePath = relative;
    const int fd = ::openat(dir_fd, name.c_str(), kFileFlags);
    // A file that cannot be opened becomes a finding and the walk goes on, so it cannot pass
    // unnoticed as a file without matches.
    if (fd < 0) {
      found.ErrorList.push_back(
          sensitive::ReadFailure(fmt::format("read file error: open {}: {}", full, ErrnoText(errno))));
    } else {
      struct stat st;
      // Only what is still a regular file when opened is read.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) within_limits = scanner_.Scan(fd, full, &found.ErrorList);
      ::close(fd);
    }
    // Stored before the limit is judged, so the records of the file that went over it are kept.
    if (!found.ErrorList.empty()) findings_->push_back(std::move(found));
    if (!within_limits) {
      return Fail(fmt::format("too many findings (more than {} records or {} bytes); the scan stopped in {}",
                              limits_.max_records, limits_.max_bytes, full));
    }
    return Ok();
  }

  SensitiveFileScanner scanner_;
  const SensitiveLimits limits_;
  // Borrowed from the caller and must outlive the walk.
  std::vector<Sensitive>* findings_;
};

}  // namespace

SensitiveDirResult CheckSensitiveForDir(const std::string& root, const SensitivePatterns& patterns,
                                        const SensitiveLimits& limits) {
  SensitiveDirResult result;
  Walk walk(patterns, limits, &result.Findings);
  // A walk that fails midway can leave both WalkError and findings set, so callers have to look at
  // both.
  if (Status s = walk.Root(root); !s) {
    result.Summary = "检测敏感词失败，原因：" + s.error().what();
    result.WalkError = s.error();
  } else if (result.Findings.empty()) {
    result.Summary = "检测敏感词完成，无异常";
  } else {
    // Counts files, not matches: one file with five matches adds 1.
    result.Summary = fmt::format("检测敏感词完成，存在{}项异常", result.Findings.size());
  }
  return result;
}

}  // namespace trel
