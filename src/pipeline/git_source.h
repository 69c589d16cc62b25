#pragma once
// Which address a row's repository is cloned from, and which account (if
// any) goes with it. The address is parsed; only its host decides:
//   - host equal to git.GITEE_PUBLIC_HOST: cloned from GITEE_MIRROR_HOST (the
//     host replaced, nothing else) with the Gitee account;
//   - GERRIT_HOSTS set: the Gerrit account for a host on that list only;
//   - GERRIT_HOSTS empty: the Gerrit account for any host, except over plain
//     http:// (warned at every start);
//   - otherwise no account: the clone is anonymous.
// A host matches a setting written as "host" or as "host:port", in any case.
// No account is ever sent over plain http:// to a host the settings do not
// name.

#include <string>

#include "core/settings.h"

namespace trel {

struct GitSource {
  std::string address;
  std::string user;
  std::string password;
};

GitSource GitSourceFor(const GitSettings& git, const std::string& gerrit_info);

// At start: a warning when a Gerrit account is configured and GERRIT_HOSTS
// does not say which hosts may receive it. True when it warned.
bool WarnIfGerritAccountOpenToAnyHost(const GitSettings& git);

}  // namespace trel
