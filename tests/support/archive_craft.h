#pragma once
// Crafts archives member by member with libarchive's writer (hostile ones
// included), and wraps a cpio payload into a real source RPM built at test
// time, so that the extraction can be shown package-shaped attacks.

#include <sys/sysmacros.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace trel::testing {

struct Member {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice };
  std::string name;
  Kind kind = kFile;
  std::string data;  // file contents, or the link target
};

enum class CraftFormat { kCpioNewc, kCpioNewcGzip, kPaxTar };

inline void CraftArchive(const std::filesystem::path& path, const std::vector<Member>& members, CraftFormat format) {
  archive* a = archive_write_new();
  if (format == CraftFormat::kPaxTar) {
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_cpio_newc(a);
  }
  if (format == CraftFormat::kCpioNewcGzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  int64_t ino = 100;
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_ino(e, ino++);
    archive_entry_set_nlink(e, 1);
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_size(e, 0);
    switch (m.kind) {
      case Member::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Member::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
      case Member::kCharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_perm(e, 0666);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.kind == Member::kFile && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Offset of the payload in an RPM file: the lead (96 bytes), the signature
// header (padded to 8 bytes), then the main header.
inline size_t RpmPayloadOffset(const std::string& rpm) {
  const auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(rpm.at(at))) << 24) | (uint32_t(uint8_t(rpm.at(at + 1))) << 16) |
           (uint32_t(uint8_t(rpm.at(at + 2))) << 8) | uint32_t(uint8_t(rpm.at(at + 3)));
  };
  const auto header_size = [&](size_t at) { return 16 + 16 * size_t(be32(at + 8)) + size_t(be32(at + 12)); };
  size_t at = 96;
  at += header_size(at);
  at = (at + 7) / 8 * 8;
  at += header_size(at);
  return at;
}

// `real_rpm` with its payload replaced by the gzip'd cpio archive of
// `members`: a package whose headers are sound and whose payload is hostile.
inline void CraftRpmWithPayload(const std::filesystem::path& real_rpm, const std::vector<Member>& members,
                                const std::filesystem::path& out) {
  const std::string rpm = ReadAll(real_rpm);
  const std::filesystem::path payload = out.string() + ".payload";
  CraftArchive(payload, members, CraftFormat::kCpioNewcGzip);
  std::ofstream o(out, std::ios::binary);
  o << rpm.substr(0, RpmPayloadOffset(rpm)) << ReadAll(payload);
  std::filesystem::remove(payload);
}

}  // namespace trel::testing
