/*
 * Chooses the clone address and account for a repository by its host. FindHost gives the host's
 * position as offsets into the address, Names compares that stretch with a setting, and
 * GitSourceFor applies the Gitee rule first and the Gerrit rule after it. Nothing is kept between
 * calls.
 */
#include "pipeline/git_source.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "core/logger.h"

namespace trel {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the host (with its port, if any) stands in the address text.
struct HostSpan {
  size_t begin = 0;
  size_t host_end = 0;  // end of the host name
  size_t end = 0;       // end of host and port
  bool plain_http = false;
};

// scheme://[user[:password]@]host[:port][/...] or user@host:path.
std::optional<HostSpan> FindHost(std::string_view address) {
  HostSpan span;
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) {
    span.plain_http = Lower(address.substr(0, scheme_end)) == "http";
    const size_t authority = scheme_end + 3;
    // The user, host and port end at the first of these characters, so an '@' or a colon further
    // on in the path is not taken for part of them.
    size_t authority_end = address.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = address.size();
    const size_t at = address.substr(0, authority_end).rfind('@');
    span.begin = at == std::string_view::npos || at < authority ? authority : at + 1;
    span.end = authority_end;
    if (span.begin < span.end && address[span.begin] == '[') {  // [v6 address]
      const size_t close = address.find(']', span.begin);
      if (close == std::string_view::npos || close >= span.end) return std::nullopt;
      // The colons inside the brackets belong to the address, so a port can only start after "]".
      // The brackets stay part of the host name.
      span.host_end = close + 1;
    } else {
      const size_t colon = address.find(':', span.begin);
      span.host_end = colon == std::string_view::npos || colon > span.end ? span.end : colon;
    }
  } else {
    const size_t at = address.find('@');
    const size_t colon = address.find(':', at == std::string_view::npos ? 0 : at);
    if (at == std::string_view::npos || colon == std::string_view::npos) return std::nullopt;
    span.begin = at + 1;
    // This form has no port; what follows the colon is the path. "git@h:r" gives begin 4 and both
    // ends 5.
    span.host_end = span.end = colon;
  }
  if (span.host_end <= span.begin) return std::nullopt;
  return span;
}

// True when the setting names this host, as "host" or as "host:port".
bool Names(std::string_view setting, std::string_view address, const HostSpan& span) {
  if (setting.empty()) return false;
  // A setting "h" matches "h" and "h:81" alike, since the bare host is compared too; a setting
  // "h:81" matches that port only.
  const std::string wanted = Lower(setting);
  return wanted == Lower(address.substr(span.begin, span.host_end - span.begin)) ||
         wanted == Lower(address.substr(span.begin, span.end - span.begin));
}

}  // namespace

GitSource GitSourceFor(const GitSettings& git, const std::string& gerrit_info) {
  const std::optional<HostSpan> span = FindHost(gerrit_info);
  if (!span) return GitSource{.address = gerrit_info};
  if (Names(git.GITEE_PUBLIC_HOST, gerrit_info, *span)) {
    std::string address = gerrit_info;
    // Without a mirror the address stays as it is, and the Gitee account still goes with it.
    if (!git.GITEE_MIRROR_HOST.empty()) {
      // The setting names the host alone or with its port: so much is replaced.
      const bool with_port = Lower(git.GITEE_PUBLIC_HOST) ==
                             Lower(std::string_view(gerrit_info).substr(span->begin, span->end - span->begin));
      address.replace(span->begin, (with_port ? span->end : span->host_end) - span->begin, git.GITEE_MIRROR_HOST);
    }
    return GitSource{.address = address, .user = git.GITEE_USERNAME, .password = git.GITEE_PASSWORD};
  }
  const std::vector<std::string> listed = SplitList(git.GERRIT_HOSTS);
  const bool named = std::any_of(listed.begin(), listed.end(),
                                 [&](const std::string& host) { return Names(host, gerrit_info, *span); });
  const bool gets_account = listed.empty() ? !span->plain_http : named;
  if (!gets_account) return GitSource{.address = gerrit_info};
  return GitSource{.address = gerrit_info, .user = git.GERRIT_USERNAME, .password = git.GERRIT_PASSWORD};
}

bool WarnIfGerritAccountOpenToAnyHost(const GitSettings& git) {
  // The list is split just as in GitSourceFor, so a setting that yields no entries counts as empty
  // in both places.
  if (git.GERRIT_USERNAME.empty() || git.GERRIT_PASSWORD.empty() || !SplitList(git.GERRIT_HOSTS).empty()) return false;
  TLOG_WARN("[git] GERRIT_HOSTS is empty: any https or ssh host a row names may ask for the Gerrit account; "
            "list the code review hosts there");
  return true;
}

}  // namespace trel
