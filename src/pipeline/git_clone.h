#pragma once
// CloneRepository: one branch of a git repository cloned with libgit2 (no git
// program is run) into a normal working tree:
//   - only refs/heads/<branch> is fetched, with its full history, and its head
//     is checked out (an empty branch clones the remote's default branch);
//   - the remote's progress messages go to standard output;
//   - authentication as getAuthMethod chooses it. HTTP basic credentials are
//     offered once: when the server refuses them the clone fails at once
//     instead of asking again and again. SSH keys are tried one after the
//     other until one clones;
//   - symbolic links in the repository are checked out as small files that
//     hold the link's text, so nothing in the tree leads a check outside it;
//   - HTTPS certificates and SSH host keys ($HOME/.ssh/known_hosts) are
//     verified by libgit2 as usual;
//   - every clone ends: after its overall limit, or when it receives less
//     than its low-speed limit over the limit's window (clone_watch.h); it then
//     fails as any failed clone does, with the reason as its error.
// Logs "正在克隆: <address> -> <target>" (a password in the address masked)
// before it starts; a failed clone writes "克隆失败: <error>" to standard output.

#include <string>

#include "core/error.h"
#include "pipeline/clone_watch.h"
#include "pipeline/git_clone_auth.h"

namespace trel {

Status CloneRepository(const std::string& address, const std::string& target, const std::string& branch,
                       const std::string& user, const std::string& password, const CloneLimits& limits = {});

// The clone itself into a prepared target, with the authentication chosen.
Status CloneWithAuth(const std::string& address, const std::string& target, const std::string& branch,
                     const GitAuth& auth, const CloneLimits& limits = {});

}  // namespace trel
