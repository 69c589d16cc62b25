#include "pipeline/archive_extract.h"

#include "core/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace trel {
namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Drops leading "./" and repeated slashes so that the joined path is clean.
std::string CleanMemberName(std::string_view name) {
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
  int depth = static_cast<int>(std::count(clean_name.begin(), clean_name.end(), '/'));  // the link's directory
  size_t i = 0;
  while (i <= link.size()) {
    size_t j = link.find('/', i);
    if (j == std::string_view::npos) j = link.size();
    const std::string_view part = link.substr(i, j - i);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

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

ExtractResult ExtractPackageSafely(const std::string& archive_path, const std::string& target_dir,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  ExtractResult result;
  const auto out_of_time = [&] {
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
    result.timed_out = true;
    result.error = Error(fmt::format("{}: extraction stopped at its time limit", archive_path));
    return true;
  };
  std::error_code ec;
  // Symbolic links in the target's own path are resolved first, so that the
  // symlink guard below only judges what the archive itself makes.
  const std::filesystem::path target = std::filesystem::canonical(target_dir, ec);
  if (ec) {
    result.error = Error(fmt::format("{}: {}", target_dir, ec.message()));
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

  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  // The entry names are checked here before they are prefixed with the
  // (absolute) target, so the absolute-path guard of libarchive cannot be
  // used; the ".." and symlink guards still apply to the full path.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  const auto refuse = [&](std::string_view name, std::string_view why) {
    result.refused.push_back(fmt::format("{}: {}", name, why));
  };
  int64_t bytes = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    if (out_of_time()) break;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      result.error = Error(fmt::format("{}: {}", archive_path, ArchiveError(in.get())));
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
    // A link out of the tree is refused even though nothing is written
    // through it here: rpmbuild would follow one named BUILD, for example.
    if (link == nullptr && type == AE_IFLNK) {
      const char* points_to = archive_entry_symlink(entry);
      if (points_to == nullptr || !SymlinkStaysInside(clean, points_to)) {
        refuse(name, "symbolic link leaves the target directory");
        continue;
      }
    }
    const std::string dest = clean.empty() ? target.string() : (target / clean).string();
    if (link != nullptr) {
      const std::string link_name = link;
      if (!IsSafeMemberName(link_name)) {
        refuse(name, "hard link leaves the target directory");
        continue;
      }
      const std::string link_dest = (target / CleanMemberName(link_name)).string();
      struct stat st {};
      if (::lstat(link_dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        refuse(name, "hard link to a symbolic link");
        continue;
      }
      archive_entry_copy_hardlink(entry, link_dest.c_str());
    }
    archive_entry_copy_pathname(entry, dest.c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      refuse(name, ArchiveError(out.get()));
      continue;
    }
    bool write_failed = false, read_failed = false;
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (out_of_time()) break;
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          write_failed = true;
          break;
        }
        bytes += static_cast<int64_t>(size);
      }
      read_failed = !write_failed && !result.timed_out && r != ARCHIVE_EOF;
    }
    if (result.timed_out) {
      archive_write_finish_entry(out.get());
      break;
    }
    if (read_failed) {
      result.error = Error(fmt::format("{}: {}", archive_path, ArchiveError(in.get())));
      archive_write_finish_entry(out.get());
      break;
    }
    if (write_failed) {
      refuse(name, ArchiveError(out.get()));
      archive_write_finish_entry(out.get());
      continue;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      refuse(name, ArchiveError(out.get()));
      continue;
    }
    result.written.push_back(name);
    result.listing += LogSafe(name) + "\n";
  }
  archive_write_close(out.get());
  result.listing += fmt::format("{} blocks\n", (bytes + 511) / 512);
  if (!result.error && !result.refused.empty()) {
    std::string why = "refused unsafe entries:";
    for (const std::string& r : result.refused) why += " [" + r + "]";
    result.error = Error(why);
  }
  return result;
}

}  // namespace trel
