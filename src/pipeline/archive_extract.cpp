#include "pipeline/archive_extract.h"

#include <atomic>

#include "core/logger.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace trel {
namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Sole owner of a descriptor, with -1 for none. Move assignment swaps, so the descriptor held
// before is closed when the source goes out of scope; OpenDirBeneath relies on this to release
// each parent as it descends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Drops leading "./" and repeated slashes so that the joined path is clean.
std::string CleanMemberName(std::string_view name) {
  // "./a//./b/" becomes "a/b", and "./" becomes "", which stands for the target itself. A ".." is
  // kept as it is, so names must pass IsSafeMemberName first.
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

// True when a symbolic link stored at `clean_name` (below the target) with
// contents `link` points to a place inside the target directory.
bool SymlinkStaysInside(const std::string& clean_name, std::string_view link) {
  if (link.empty() || link.front() == '/') return false;
  // A link at "a/b/l" starts at depth 2: "../../x" goes 1, 0, 1 and passes, while "../../../x"
  // reaches -1 and fails. The check is textual and cannot see that an element is itself a link,
  // which is why the links are resolved again after extraction.
  int depth = static_cast<int>(std::count(clean_name.begin(), clean_name.end(), '/'));  // the link's directory
  size_t i = 0;
  while (i <= link.size()) {
    size_t j = link.find('/', i);
    if (j == std::string_view::npos) j = link.size();
    const std::string_view part = link.substr(i, j - i);
    if (part == "..") {
      // Tested at each step, so a path that climbs out and comes back in is refused too.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}


std::string ErrnoString(int err) { return std::strerror(err); }

// Splits a clean member name into its directory part ("" for the target
// itself) and its last element.
std::pair<std::string, std::string> SplitName(const std::string& clean) {
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return {"", clean};
  return {clean.substr(0, slash), clean.substr(slash + 1)};
}

// Counts elements, so "a/b/c" is 3 and the target itself 0.
size_t Depth(const std::string& clean) {
  return clean.empty() ? 0 : static_cast<size_t>(std::count(clean.begin(), clean.end(), '/')) + 1;
}

// Opens the directory `rel` (a clean name without "..") below `root` one
// element at a time, never following a symbolic link, creating missing
// elements when asked. The kernel refuses every link on the way (O_NOFOLLOW),
// so no link the archive made, however chained, leads the walk out.
Result<Fd> OpenDirBeneath(int root, const std::string& rel, bool create) {
  // Works on a duplicate, so the walk can close what it holds without closing the caller's root.
  // An empty `rel` returns this duplicate.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return Fail("dup: " + ErrnoString(errno));
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    i = j + 1;
    // EEXIST says only that the name is taken; the openat below decides whether it is a real
    // directory.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", part, ErrnoString(errno)));
    }
    // O_NOFOLLOW guards just the last element of a path, hence one openat for each element.
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Fail("path passes through a symbolic link or a file");
      return Fail(fmt::format("open {}: {}", part, ErrnoString(errno)));
    }
    dir = std::move(next);
  }
  return dir;
}

// Makes room for a new entry named `base` in `dir`: a file or link already
// there is replaced (never written through); a directory stays when a
// directory is wanted and is in the way otherwise.
Status ClearPlace(int dir, const std::string& base, bool want_dir) {
  struct stat st {};
  // A failed lookup counts as a free place; if something else is wrong, the call that creates the
  // entry reports it. Links are not followed, so a link to a directory is unlinked like a file.
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Ok();
  if (S_ISDIR(st.st_mode)) return want_dir ? Ok() : Fail("a directory of the same name is in the way");
  if (::unlinkat(dir, base.c_str(), 0) != 0) return Fail("unlink: " + ErrnoString(errno));
  return Ok();
}

// Resolves `rel` in the kernel, following links including the last one, and fails with EXDEV if
// the walk leaves `root`. Returns the descriptor, or -1 with errno set for the caller to read.
long OpenBeneath(int root, const std::string& rel) {
  open_how how{};
  // O_PATH locates the file without opening its contents, so no read permission on it is needed.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  int tries = 0;
  do {
    fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN && ++tries < 8);
  return fd;
}

// One line per archive: how many links leading out were not made, and the
// first few of them.
void LogSkippedLinks(const std::string& archive_path, const std::vector<std::string>& skipped) {
  if (skipped.empty()) return;
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < skipped.size() && i < kNamed; ++i) names += (i ? ", " : "") + LogSafe(skipped[i]);
  if (skipped.size() > kNamed) names += ", ...";
  TLOG_WARN("{}: {} symbolic link(s) leading out of the tree skipped: {}", LogSafe(archive_path), skipped.size(),
            names);
}

}  // namespace

// Compares whole elements, so "a..b" and "..a" pass while "a/.." does not.
bool IsSafeMemberName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

namespace {
std::atomic<ExtractRunner> g_extract_runner{nullptr};
}  // namespace

void SetExtractRunner(ExtractRunner runner) { g_extract_runner.store(runner); }

ExtractResult ExtractPackageSafely(const std::string& archive_path, const std::string& target_dir,
                                   std::optional<std::chrono::steady_clock::time_point> deadline,
                                   const UnpackLimits& limits) {
  if (ExtractRunner runner = g_extract_runner.load()) return runner(archive_path, target_dir, deadline, limits);
  return ExtractPackageHere(archive_path, target_dir, deadline, limits);
}

ExtractResult ExtractPackageHere(const std::string& archive_path, const std::string& target_dir,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 const UnpackLimits& limits) {
  ExtractResult result;
  const auto out_of_time = [&] {
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
    result.timed_out = true;
    result.error = Error(fmt::format("{}: extraction stopped at its time limit", archive_path));
    return true;
  };
  std::error_code ec;
  // Symbolic links in the target's own path are resolved first: only what
  // the archive makes is judged.
  const std::filesystem::path target = std::filesystem::canonical(target_dir, ec);
  if (ec) {
    result.error = Error(fmt::format("{}: {}", target_dir, ec.message()));
    return result;
  }
  const Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    result.error = Error(fmt::format("{}: {}", target_dir, ErrnoString(errno)));
    return result;
  }

  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_all(in.get());  // rpm lead/headers, gzip, xz, zstd, bzip2 ...
  archive_read_support_format_cpio(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    result.error = Error(fmt::format("{}: {}", archive_path, ArchiveError(in.get())));
    return result;
  }

  const auto refuse = [&](std::string_view name, std::string_view why) {
    result.refused.push_back(fmt::format("{}: {}", LogSafe(name), why));
  };
  std::set<std::string> top_level;      // first elements of everything written
  std::vector<std::string> links_made;  // clean names of the symbolic links made
  std::string crossed;                  // the cap crossed, as the log says it
  int64_t bytes = 0, entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    if (out_of_time()) break;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      result.error = Error(fmt::format("{}: {}", archive_path, ArchiveError(in.get())));
      break;
    }
    if (++entries > limits.max_entries) {
      crossed = fmt::format("more than {} entries", limits.max_entries);
      break;
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (!IsSafeMemberName(name)) {
      refuse(name, name.empty() ? "empty name" : (name.front() == '/' ? "absolute path" : "path contains .."));
      continue;
    }
    const mode_t type = archive_entry_filetype(entry);
    const char* link = archive_entry_hardlink(entry);
    if (link == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      refuse(name, "not a regular file, directory or symbolic link");
      continue;
    }
    const std::string clean = CleanMemberName(name);
    if (static_cast<int64_t>(Depth(clean)) > limits.max_depth) {
      crossed = fmt::format("entry {} deeper than {} path elements", LogSafe(name), limits.max_depth);
      break;
    }
    // A link out of the tree is not made even though nothing is written
    // through it here: rpmbuild would follow one named BUILD, for example.
    if (link == nullptr && type == AE_IFLNK) {
      const char* points_to = archive_entry_symlink(entry);
      if (points_to == nullptr || !SymlinkStaysInside(clean, points_to)) {
        result.skipped_links.push_back(name);
        continue;
      }
    }
    const bool is_dir = link == nullptr && type == AE_IFDIR;
    if (clean.empty()) {
      if (!is_dir) refuse(name, "names the target directory itself");
      continue;
    }
    const auto [parent, base] = SplitName(clean);
    top_level.insert(clean.substr(0, clean.find('/')));  // the walk below may make directories
    Result<Fd> dir = OpenDirBeneath(root.get(), parent, true);
    if (!dir) {
      refuse(name, dir.error().what());
      continue;
    }
    if (Status room = ClearPlace(dir->get(), base, is_dir); !room) {
      refuse(name, room.error().what());
      continue;
    }
    const mode_t perm = archive_entry_perm(entry) & 0777;
    Fd file;
    if (link != nullptr) {
      const std::string link_name = link;
      if (!IsSafeMemberName(link_name)) {
        refuse(name, "hard link leaves the target directory");
        continue;
      }
      const auto [link_parent, link_base] = SplitName(CleanMemberName(link_name));
      Result<Fd> link_dir = OpenDirBeneath(root.get(), link_parent, false);
      struct stat st {};
      if (!link_dir || ::fstatat(link_dir->get(), link_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        refuse(name, "hard link to a missing file");
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        refuse(name, S_ISLNK(st.st_mode) ? "hard link to a symbolic link" : "hard link to something not a file");
        continue;
      }
      if (::linkat(link_dir->get(), link_base.c_str(), dir->get(), base.c_str(), 0) != 0) {
        refuse(name, "link: " + ErrnoString(errno));
        continue;
      }
      if (archive_entry_size(entry) > 0) {
        file = Fd(::openat(dir->get(), base.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      }
    } else if (is_dir) {
      if (::mkdirat(dir->get(), base.c_str(), perm | 0700) != 0 && errno != EEXIST) {
        refuse(name, "mkdir: " + ErrnoString(errno));
        continue;
      }
    } else if (type == AE_IFLNK) {
      if (::symlinkat(archive_entry_symlink(entry), dir->get(), base.c_str()) != 0) {
        refuse(name, "symlink: " + ErrnoString(errno));
        continue;
      }
      links_made.push_back(clean);
    } else {
      file = Fd(::openat(dir->get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
      if (file.get() < 0) {
        refuse(name, "open: " + ErrnoString(errno));
        continue;
      }
    }

    bool write_failed = false, read_failed = false;
    if (file.get() >= 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (out_of_time()) break;
        if (bytes + static_cast<int64_t>(size) > limits.max_bytes) {
          crossed = fmt::format("more than {} bytes", limits.max_bytes);
          break;
        }
        const char* p = static_cast<const char*>(block);
        size_t left = size;
        while (left > 0) {
          const ssize_t put = ::pwrite(file.get(), p, left, offset);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) break;
          p += put;
          offset += put;
          left -= static_cast<size_t>(put);
        }
        if (left > 0) {
          write_failed = true;
          refuse(name, "write: " + ErrnoString(errno));
          break;
        }
        bytes += static_cast<int64_t>(size);
      }
      read_failed = !write_failed && !result.timed_out && crossed.empty() && r != ARCHIVE_EOF;
      // A hole at the end of a sparse file still counts towards its size.
      if (!write_failed && !read_failed && crossed.empty() && archive_entry_size_is_set(entry)) {
        (void)::ftruncate(file.get(), archive_entry_size(entry));
      }
    }
    if (result.timed_out || !crossed.empty()) break;
    if (read_failed) {
      result.error = Error(fmt::format("{}: {}", archive_path, ArchiveError(in.get())));
      break;
    }
    if (write_failed) continue;
    result.written.push_back(name);
    result.listing += LogSafe(name) + "\n";
  }

  if (!crossed.empty()) {
    for (const std::string& top : top_level) std::filesystem::remove_all(target / top, ec);
    result.limit_crossed = true;
    result.written.clear();
    result.error = Error(fmt::format("{}: unpack stopped, {}; everything it wrote was removed", archive_path, crossed));
    TLOG_ERROR("{}", LogSafe(result.error->what()));
    return result;
  }

  // Every link made must resolve beneath the target, whatever links came
  // after it: the kernel walks the whole chain.
  for (const std::string& made : links_made) {
    const long fd = OpenBeneath(root.get(), made);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      continue;
    }
    const int err = errno;
    if (err == ENOSYS) break;                       // no openat2: the textual check above stands alone
    if (err == ENOENT || err == ENOTDIR) continue;  // a dangling link leads nowhere
    const auto [parent, base] = SplitName(made);
    Result<Fd> dir = OpenDirBeneath(root.get(), parent, false);
    struct stat st {};
    if (!dir || ::fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    (void)::unlinkat(dir->get(), base.c_str(), 0);
    if (err == EXDEV) {
      result.skipped_links.push_back(made);  // leads out through other links
    } else {
      refuse(made, "symbolic link cannot be resolved: " + ErrnoString(err));
    }
    result.written.erase(std::remove_if(result.written.begin(), result.written.end(),
                                        [&](const std::string& w) { return CleanMemberName(w) == made; }),
                         result.written.end());
  }

  LogSkippedLinks(archive_path, result.skipped_links);
  result.listing += fmt::format("{} blocks\n", (bytes + 511) / 512);
  if (!result.error && !result.refused.empty()) {
    std::string why = "refused unsafe entries:";
    for (const std::string& r : result.refused) why += " [" + r + "]";
    result.error = Error(why);
  }
  return result;
}

}  // namespace trel
