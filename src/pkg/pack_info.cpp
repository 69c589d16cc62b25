#include "pkg/pack_info.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <rpm/header.h>
#include <rpm/rpmfiles.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include "core/logger.h"
#include "exec/command_text.h"

namespace trel {
namespace {

// librpm reports problems through its own log. While a thread reads a
// package, the messages it causes are collected here instead of going to
// standard error.
thread_local std::string* t_rpm_messages = nullptr;

int CollectRpmLog(rpmlogRec rec, rpmlogCallbackData) {
  if (!t_rpm_messages) return RPMLOG_DEFAULT;
  std::string message = rpmlogRecMessage(rec);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (!t_rpm_messages->empty()) t_rpm_messages->append("; ");
  t_rpm_messages->append(message);
  return 0;
}


// One transaction set per thread, with signature and digest checks off: the
// service reads headers, it does not verify packages (and has no keyring).
class ThreadTs {
 public:
  ThreadTs() : ts_(rpmtsCreate()) { rpmtsSetVSFlags(ts_, RPMVSF_MASK_NOSIGNATURES | RPMVSF_MASK_NODIGESTS); }
  ~ThreadTs() { rpmtsFree(ts_); }
  rpmts get() const { return ts_; }

 private:
  rpmts ts_;
};

rpmts TsForThisThread() {
  thread_local ThreadTs ts;
  return ts.get();
}

struct HeaderPtr {
  Header h = nullptr;
  HeaderPtr() = default;
  HeaderPtr(HeaderPtr&& other) noexcept : h(other.h) { other.h = nullptr; }
  HeaderPtr(const HeaderPtr&) = delete;
  HeaderPtr& operator=(const HeaderPtr&) = delete;
  HeaderPtr& operator=(HeaderPtr&&) = delete;
  ~HeaderPtr() {
    if (h) headerFree(h);
  }
};

// The first text of a string, string array or i18n string tag; "" for an
// absent tag or any other type. An i18n tag (Summary, Description, Group) is
// read raw: its first text is the untranslated one, whatever the locale of
// the host (librpm would otherwise pick the translation named by LANGUAGE,
// LC_ALL, LC_MESSAGES or LANG).
std::string FirstText(Header h, rpmTagVal tag) {
  struct rpmtd_s td;
  if (!headerGet(h, tag, &td, HEADERGET_MINMEM | HEADERGET_RAW)) return {};
  std::string text;
  const rpmTagType type = rpmtdType(&td);
  if ((type == RPM_STRING_TYPE || type == RPM_STRING_ARRAY_TYPE || type == RPM_I18NSTRING_TYPE) &&
      rpmtdCount(&td) > 0) {
    if (const char* s = rpmtdGetString(&td)) text = s;
  }
  rpmtdFreeData(&td);
  return text;
}

std::string JoinedFiles(Header h) {
  struct rpmtd_s bn, dn, di;
  std::string files;
  const bool have_bn = headerGet(h, RPMTAG_BASENAMES, &bn, HEADERGET_MINMEM);
  const bool have_dn = headerGet(h, RPMTAG_DIRNAMES, &dn, HEADERGET_MINMEM);
  const bool have_di = headerGet(h, RPMTAG_DIRINDEXES, &di, HEADERGET_MINMEM);
  if (have_bn && have_dn && have_di && rpmtdType(&bn) == RPM_STRING_ARRAY_TYPE &&
      rpmtdType(&dn) == RPM_STRING_ARRAY_TYPE && rpmtdType(&di) == RPM_INT32_TYPE) {
    const auto* bases = static_cast<const char* const*>(bn.data);
    const auto* dirs = static_cast<const char* const*>(dn.data);
    const auto* index = static_cast<const uint32_t*>(di.data);
    const uint32_t n = rpmtdCount(&bn) < rpmtdCount(&di) ? rpmtdCount(&bn) : rpmtdCount(&di);
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0) files.push_back(',');
      if (index[i] < rpmtdCount(&dn)) files.append(dirs[index[i]]);
      files.append(bases[i]);
    }
  }
  if (have_bn) rpmtdFreeData(&bn);
  if (have_dn) rpmtdFreeData(&dn);
  if (have_di) rpmtdFreeData(&di);
  return files;
}

// The base name of the file the header flags as the package's spec file
// (a source RPM has exactly one); empty when none is flagged.
std::string FlaggedSpecFile(Header h) {
  struct rpmtd_s bn, fl;
  std::string spec;
  const bool have_bn = headerGet(h, RPMTAG_BASENAMES, &bn, HEADERGET_MINMEM);
  const bool have_fl = headerGet(h, RPMTAG_FILEFLAGS, &fl, HEADERGET_MINMEM);
  if (have_bn && have_fl && rpmtdType(&bn) == RPM_STRING_ARRAY_TYPE && rpmtdType(&fl) == RPM_INT32_TYPE) {
    const auto* bases = static_cast<const char**>(bn.data);
    const auto* flags = static_cast<const uint32_t*>(fl.data);
    const uint32_t n = rpmtdCount(&bn) < rpmtdCount(&fl) ? rpmtdCount(&bn) : rpmtdCount(&fl);
    for (uint32_t i = 0; i < n; ++i) {
      if (flags[i] & RPMFILE_SPECFILE) {
        spec = bases[i];
        break;
      }
    }
  }
  if (have_bn) rpmtdFreeData(&bn);
  if (have_fl) rpmtdFreeData(&fl);
  return spec;
}

std::string SignatureBytes(Header h) {
  struct rpmtd_s td;
  if (!headerGet(h, RPMTAG_SIGPGP, &td, HEADERGET_MINMEM)) return {};
  std::string bytes;
  if (rpmtdType(&td) == RPM_BIN_TYPE && td.data) bytes.assign(static_cast<const char*>(td.data), td.count);
  rpmtdFreeData(&td);
  return bytes;
}

// Reads the package's merged header; on failure the reason librpm gave.
Result<HeaderPtr> ReadHeader(const std::string& path) {
  InitRpmLibrary();
  std::string messages;
  t_rpm_messages = &messages;
  HeaderPtr header;
  rpmRC rc = RPMRC_FAIL;
  errno = 0;
  FD_t fd = Fopen(path.c_str(), "r.ufdio");
  if (!fd || Ferror(fd)) {
    messages = fmt::format("open {}: {}", path, ErrnoText(errno ? errno : EIO));
  } else {
    rc = rpmReadPackageFile(TsForThisThread(), fd, path.c_str(), &header.h);
  }
  if (fd) Fclose(fd);
  t_rpm_messages = nullptr;
  // librpm keeps every warning and error it logged; let go of them so a
  // long-running service does not collect them forever.
  if (!messages.empty()) rpmlogClose();

  // NOKEY/NOTTRUSTED only say the signature was not verified: the header
  // was still read.
  if ((rc == RPMRC_OK || rc == RPMRC_NOKEY || rc == RPMRC_NOTTRUSTED) && header.h) return header;
  if (messages.empty()) {
    messages = rc == RPMRC_NOTFOUND ? fmt::format("{}: not an RPM package", path)
                                    : fmt::format("{}: cannot read the package header", path);
  }
  return Fail(messages);
}

}  // namespace

void InitRpmLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    rpmReadConfigFiles(nullptr, nullptr);
    rpmlogSetCallback(CollectRpmLog, nullptr);
  });
}

namespace {
std::atomic<PackInfoReader> g_pack_info_reader{nullptr};
}  // namespace

void SetPackInfoReader(PackInfoReader reader) { g_pack_info_reader.store(reader); }

Result<PackInfo> GetPackInfo(const std::string& path) {
  if (PackInfoReader reader = g_pack_info_reader.load()) return reader(path);
  return ReadPackInfoHere(path);
}

Result<PackInfo> ReadPackInfoHere(const std::string& path) {
  Result<HeaderPtr> header = ReadHeader(path);
  if (!header) {
    TLOG_ERROR("{}", header.error().what());
    return Fail("获取软件包信息失败, 软件包为：" + path);
  }
  Header h = header->h;
  PackInfo info;
  info.Packager = FirstText(h, RPMTAG_PACKAGER);
  info.Name = FirstText(h, RPMTAG_NAME);
  info.Version = FirstText(h, RPMTAG_VERSION);
  info.Release = FirstText(h, RPMTAG_RELEASE);
  info.Summary = FirstText(h, RPMTAG_SUMMARY);
  info.URL = FirstText(h, RPMTAG_URL);
  info.Description = FirstText(h, RPMTAG_DESCRIPTION);
  info.Files = JoinedFiles(h);
  info.License = FirstText(h, RPMTAG_LICENSE);
  info.Signature = SignatureBytes(h);
  info.SpecFile = FlaggedSpecFile(h);
  return info;
}

}  // namespace trel
