#include "pipeline/git_clone_auth.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/logger.h"

namespace trel {
namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// The base64 body between the armour lines, decoded.
std::string DecodeArmour(std::string_view text, std::string_view begin, std::string_view end) {
  const size_t from = text.find(begin);
  const size_t to = text.find(end);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return "";
  std::string b64;
  for (char c : text.substr(from + begin.size(), to - from - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  if (b64.empty() || b64.size() % 4 != 0) return "";
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  return out;
}

// openssh-key-v1 layout: magic, then the cipher name as a length-prefixed
// string; "none" means no passphrase.
bool OpenSshKeyIsPlain(std::string_view text) {
  const std::string blob = DecodeArmour(text, kOpenSshBegin, kOpenSshEnd);
  if (blob.size() < kOpenSshMagic.size() + 4 || blob.compare(0, kOpenSshMagic.size(), kOpenSshMagic) != 0) {
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + kOpenSshMagic.size();
  const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  return len == 4 && blob.size() >= kOpenSshMagic.size() + 8 && blob.compare(kOpenSshMagic.size() + 4, 4, "none") == 0;
}

// Traditional PEM keys (RSA, DSA, EC) and unencrypted PKCS#8.
bool PemKeyIsPlain(std::string_view text) {
  for (std::string_view kind : {"RSA", "DSA", "EC"}) {
    const std::string begin = "-----BEGIN " + std::string(kind) + " PRIVATE KEY-----";
    if (text.find(begin) != std::string_view::npos) return text.find("ENCRYPTED") == std::string_view::npos;
  }
  return text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos;
}

std::vector<std::string> UsableSshKeys(const std::string& ssh_dir) {
  std::vector<std::string> keys;
  if (ssh_dir.empty()) return keys;
  for (const char* name : {"id_rsa", "id_ed25519", "id_dsa"}) {
    const std::string path = ssh_dir + "/" + name;
    if (SshKeyLoadsWithoutPassphrase(path)) keys.push_back(path);
  }
  return keys;
}

}  // namespace

std::string HomeSshDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/.ssh" : "";
}

bool SshKeyLoadsWithoutPassphrase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  // A private key is a few kilobytes; more is not a key.
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.find(kOpenSshBegin) != std::string::npos) return OpenSshKeyIsPlain(text);
  return PemKeyIsPlain(text);
}

Result<GitAuth> getAuthMethod(const std::string& address, const std::string& user, const std::string& password) {
  return getAuthMethod(address, user, password, HomeSshDir());
}

Result<GitAuth> getAuthMethod(const std::string& address, const std::string& user, const std::string& password,
                              const std::string& ssh_dir) {
  if (!user.empty() && !password.empty()) {
    TLOG_INFO("使用 HTTP 基础认证");
    return GitAuth{.kind = GitAuth::Kind::kBasic, .user = user, .password = password};
  }
  if (address.starts_with("git@")) {
    std::vector<std::string> keys = UsableSshKeys(ssh_dir);
    if (!keys.empty()) {
      TLOG_INFO("自动使用 SSH 密钥: {}", keys.front());
      return GitAuth{.kind = GitAuth::Kind::kSshKey, .user = "git", .ssh_keys = std::move(keys)};
    }
    TLOG_INFO("警告: 检测到 SSH URL 但未找到可用的 SSH 密钥");
  }
  TLOG_INFO("使用匿名访问");
  return GitAuth{};
}

}  // namespace trel
