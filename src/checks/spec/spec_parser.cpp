/*
 * Splits a spec file into the texts of its four install and uninstall scripts and searches those
 * texts. ReadSpecLines feeds lines to a callback, and two parsers build on it: parseSpecFile keeps
 * its place in flags and leaves header lines out, while parseSpec keeps a SpecSection and stores
 * each header with its section. In both, a section lasts until the next line that matches one of
 * the five header patterns, and lines outside the four scripts are dropped.
 */
#include "checks/spec/spec_parser.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace trel {
namespace {

// The patterns read the spec file as bytes (RE2's Latin-1 mode): "." is any
// byte but a line feed, so a line in another encoding (say Latin-1
// "%post -n caf\xe9") matches as it would in UTF-8. \s is one of space, tab,
// CR, LF, FF. A header is the section name alone (a bare "%post", the most
// common form) or followed by one of them and its options; "%pre" so never
// matches "%preun" or "%pretrans".
RE2::Options BytePatterns() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

struct SpecPatterns {
  RE2 pre{R"(^\s*%pre(?:\s.*)?$)", BytePatterns()};
  RE2 post{R"(^\s*%post(?:\s.*)?$)", BytePatterns()};
  RE2 preun{R"(^\s*%preun(?:\s.*)?$)", BytePatterns()};
  RE2 postun{R"(^\s*%postun(?:\s.*)?$)", BytePatterns()};
  RE2 files{R"(^\s*%files(?:\s.*)?$)", BytePatterns()};
  // Unanchored, and the last two places take any character but a line feed: "chmod 0755 x"
  // matches, "chmod 755 x" does not.
  RE2 mode{R"(07..)", BytePatterns()};
};

// Compiled once, on the first call; the language makes that initialization safe between threads.
const SpecPatterns& Patterns() {
  static const SpecPatterns patterns;
  return patterns;
}

// Points into the caller's spec, so it is valid only as long as that object; null means the line
// belongs to no script.
std::string* SectionText(ProfileSpec& spec, SpecSection section) {
  switch (section) {
    case SpecSection::kPre: return &spec.PreInstall;
    case SpecSection::kPost: return &spec.PostInstall;
    case SpecSection::kPreun: return &spec.PreUninstall;
    case SpecSection::kPostun: return &spec.PostUninstall;
    case SpecSection::kNone: break;
  }
  return nullptr;
}

// The added line feed keeps neighbouring lines apart, so a search cannot find a word made from the
// end of one and the start of the next.
void AppendLine(std::string& text, std::string_view line) {
  text.append(line);
  text.push_back('\n');
}

bool Matches(const RE2& re, std::string_view line) { return RE2::PartialMatch(line, re); }

}  // namespace

std::string_view SpecSectionName(SpecSection section) {
  switch (section) {
    case SpecSection::kPre: return "pre";
    case SpecSection::kPost: return "post";
    case SpecSection::kPreun: return "preun";
    case SpecSection::kPostun: return "postun";
    case SpecSection::kNone: break;
  }
  return "";
}

// The view given to on_line points into a string reused for the next line, so a callback must copy
// what it keeps. An error can come after lines have already been delivered.
Status ReadSpecLines(const std::string& path, const std::function<void(std::string_view)>& on_line) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) return Fail(fmt::format("open {}: is a symbolic link", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot open file", path));
  const auto too_long = [&] { return Fail(fmt::format("read {}: line longer than {} bytes", path, kMaxSpecLineBytes)); };
  std::vector<char> buf(64 * 1024);
  std::string line;
  bool pending = false;  // a line has started but not ended
  const auto finish_line = [&]() -> bool {
    // Dropped before the length test, so the carriage return of a line ending does not count
    // towards the limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxSpecLineBytes) return false;
    on_line(line);
    line.clear();
    pending = false;
    return true;
  };
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // are valid; gcount tells how many there are.
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      pending = true;
      if (nl == std::string_view::npos) {
        // Room for a carriage return that may still come before the line feed.
        if (line.size() > kMaxSpecLineBytes + 1) return too_long();
        break;
      }
      if (!finish_line()) return too_long();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Tested before the unfinished line is handed on, so a line cut short by a read error never
  // reaches the callback.
  if (in.bad()) return Fail(fmt::format("read {}: input/output error", path));
  // "a\nb" delivers "b" here, while "a\n" leaves nothing pending and so yields no extra empty
  // line.
  if (pending && !finish_line()) return too_long();
  return Ok();
}

// --- profile check -------------------------------------------------------

void processSpecLine(std::string_view line, ProfileSectionFlags& flags, ProfileSpec& spec) {
  const SpecPatterns& p = Patterns();
  bool* header = nullptr;
  if (Matches(p.pre, line)) {
    header = &flags.pre;
  } else if (Matches(p.post, line)) {
    header = &flags.post;
  } else if (Matches(p.preun, line)) {
    header = &flags.preun;
  } else if (Matches(p.postun, line)) {
    header = &flags.postun;
  }
  if (header != nullptr) {
    // header points into flags, so the clearing has to come first; afterwards exactly one flag is
    // set.
    flags = {};
    *header = true;
    return;
  }
  if (Matches(p.files, line)) {
    flags = {};
    return;
  }
  if (flags.pre) {
    AppendLine(spec.PreInstall, line);
  } else if (flags.post) {
    AppendLine(spec.PostInstall, line);
  } else if (flags.preun) {
    AppendLine(spec.PreUninstall, line);
  } else if (flags.postun) {
    AppendLine(spec.PostUninstall, line);
  }
}

Result<ProfileSpec> parseSpecFile(const std::string& path) {
  ProfileSpec spec;
  ProfileSectionFlags flags;
  Status read = ReadSpecLines(path, [&](std::string_view line) { processSpecLine(line, flags, spec); });
  // On failure the partly filled spec is discarded and only the error is returned.
  if (!read) return Fail(read.error());
  return spec;
}

// A plain substring search, so "/etc/profile.d/x.sh" counts as well.
bool containsProfileModification(const ProfileSpec& spec) {
  for (const std::string* text : {&spec.PreInstall, &spec.PostInstall, &spec.PreUninstall, &spec.PostUninstall}) {
    if (text->find("/etc/profile") != std::string::npos) return true;
  }
  return false;
}

// --- sudo check ----------------------------------------------------------

SpecSection updateSection(std::string_view line, SpecSection current) {
  const SpecPatterns& p = Patterns();
  if (Matches(p.pre, line)) return SpecSection::kPre;
  if (Matches(p.post, line)) return SpecSection::kPost;
  if (Matches(p.preun, line)) return SpecSection::kPreun;
  if (Matches(p.postun, line)) return SpecSection::kPostun;
  if (Matches(p.files, line)) return SpecSection::kNone;
  return current;
}

Result<ProfileSpec> parseSpec(const std::string& path) {
  ProfileSpec spec;
  SpecSection current = SpecSection::kNone;
  Status read = ReadSpecLines(path, [&](std::string_view line) {
    // Updating first puts the header into its own section: "%pre" followed by "id" makes
    // PreInstall "%pre\nid\n".
    current = updateSection(line, current);
    if (std::string* text = SectionText(spec, current)) AppendLine(*text, line);
  });
  if (!read) return Fail(read.error());
  return spec;
}

std::string checkSudoPresence(const ProfileSpec& spec) {
  const RE2& mode = Patterns().mode;
  const std::pair<SpecSection, const std::string*> sections[] = {
      {SpecSection::kPre, &spec.PreInstall},
      {SpecSection::kPost, &spec.PostInstall},
      {SpecSection::kPreun, &spec.PreUninstall},
      {SpecSection::kPostun, &spec.PostUninstall},
  };
  // The first section that matches, in the order listed, is the one named; later ones are not
  // looked at.
  for (const auto& [section, text] : sections) {
    if (text->find("sudo") != std::string::npos || RE2::PartialMatch(*text, mode)) {
      return std::string(SpecSectionName(section));
    }
  }
  return "";
}

}  // namespace trel
