#pragma once
// The two spec-file parsers of the install-script checks.
//
// Both read the spec file line by line (a line ends at a line feed, a
// carriage return right before it is dropped, a line longer than 65,535
// bytes makes the reading fail) and collect the text of the four
// install-script sections %pre, %post, %preun and %postun. A section header
// is the section's name alone or followed by blanks and options ("%post",
// "%post -p /bin/sh"); a "%files" header of either form leaves every section.
//
//   parseSpecFile (profile check): a header line is not kept.
//   parseSpec (sudo check): the header line is kept.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

// Longest spec line that can be read (bytes, without the end of line).
inline constexpr size_t kMaxSpecLineBytes = 65535;

// The text of the four install-script sections, each line followed by "\n".
struct ProfileSpec {
  std::string PreInstall;     // %pre
  std::string PostInstall;    // %post
  std::string PreUninstall;   // %preun
  std::string PostUninstall;  // %postun
};

// Section names of the sudo check's parser; kNone is the empty name.
enum class SpecSection { kNone, kPre, kPost, kPreun, kPostun };
// "pre", "post", "preun", "postun" or "".
std::string_view SpecSectionName(SpecSection section);

// Reads `path` line by line and hands each line to `on_line`. A spec file that
// is a symbolic link is not read: a package could point it anywhere. Lines before an
// over-long line are handed over before the reading fails.
Status ReadSpecLines(const std::string& path, const std::function<void(std::string_view)>& on_line);

// --- profile check -------------------------------------------------------

// Four flags, one per section; at most one is set.
struct ProfileSectionFlags {
  bool pre = false, post = false, preun = false, postun = false;
};

// One step of parseSpecFile: updates the flags and the section texts.
void processSpecLine(std::string_view line, ProfileSectionFlags& flags, ProfileSpec& spec);
Result<ProfileSpec> parseSpecFile(const std::string& path);
// True when a section text contains "/etc/profile".
bool containsProfileModification(const ProfileSpec& spec);

// --- sudo check ----------------------------------------------------------

// The section a line puts the parser in, given the current one.
SpecSection updateSection(std::string_view line, SpecSection current);
Result<ProfileSpec> parseSpec(const std::string& path);
// The first offending section (examined in the order pre, post, preun,
// postun): its text contains "sudo" or a match of "07..". Empty when none.
std::string checkSudoPresence(const ProfileSpec& spec);

}  // namespace trel
