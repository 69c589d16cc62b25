#pragma once
// How a clone authenticates, first match wins:
//   1. a user name and a password: HTTP basic authentication ("使用 HTTP 基础认证");
//   2. an address that starts with "git@": the private keys id_rsa, id_ed25519
//      and id_dsa in $HOME/.ssh, in this order, that exist and load without a
//      passphrase, offered to the SSH user git ("自动使用 SSH 密钥: <path>" for the
//      first); none usable: "警告: 检测到 SSH URL 但未找到可用的 SSH 密钥", go on;
//   3. anonymous access ("使用匿名访问").
// Every usable key is kept, not only the first: libssh2 1.10 signs with RSA
// only by SHA-1, which OpenSSH 8.8 and later refuse, so an id_rsa that loads
// well can still be refused and the next key must get its turn.

#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

struct GitAuth {
  enum class Kind { kAnonymous, kBasic, kSshKey };
  Kind kind = Kind::kAnonymous;
  std::string user;  // basic: the user name; SSH: the SSH user (git)
  std::string password;
  std::vector<std::string> ssh_keys;  // private key paths, in the order to try
};

Result<GitAuth> getAuthMethod(const std::string& address, const std::string& user, const std::string& password);

// Same, with the directory the SSH keys are looked for in.
Result<GitAuth> getAuthMethod(const std::string& address, const std::string& user, const std::string& password,
                              const std::string& ssh_dir);

// $HOME/.ssh ("" when HOME is not set).
std::string HomeSshDir();

// True when the file is a private key in OpenSSH or PEM form that is not
// protected by a passphrase.
bool SshKeyLoadsWithoutPassphrase(const std::string& path);

}  // namespace trel
