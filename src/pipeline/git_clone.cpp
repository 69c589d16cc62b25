#include "pipeline/git_clone.h"

#include <git2.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/logger.h"
#include "net/url.h"
#include "pipeline/clone_watch.h"
#include "pipeline/git_clone_target.h"

namespace trel {
namespace {

void InitLibgit2Once() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    RegisterWatchedSocketStream();
  });
}

void PrintNow(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What the callbacks of one clone attempt share.
struct Attempt {
  const GitAuth* auth = nullptr;
  std::string branch;
  std::string ssh_key;  // the key of this attempt
  int credential_calls = 0;
  std::string refusal;  // why the credentials were given up
  CloneWatch* watch = nullptr;
};

// The transfer's count of bytes received, for the low-speed limit; a clone
// the watch has stopped ends here too.
int CountTransfer(const git_indexer_progress* progress, void* payload) {
  CloneWatch* watch = static_cast<Attempt*>(payload)->watch;
  if (watch == nullptr) return 0;
  watch->TransferProgress(progress->received_bytes);
  return watch->stopped() ? -1 : 0;
}

int ShowProgress(const char* text, int length, void* /*payload*/) {
  std::fwrite(text, 1, static_cast<size_t>(length), stdout);
  std::fflush(stdout);
  return 0;
}

// Single-branch mode: the remote fetches only the branch.
int RemoteForBranch(git_remote** out, git_repository* repo, const char* name, const char* url, void* payload) {
  const auto* attempt = static_cast<const Attempt*>(payload);
  const std::string spec = "+refs/heads/" + attempt->branch + ":refs/remotes/" + name + "/" + attempt->branch;
  return git_remote_create_with_fetchspec(out, repo, name, url, spec.c_str());
}

// A new repository whose checkout writes symbolic links as plain files.
int CreateRepository(git_repository** out, const char* path, int bare, void* /*payload*/) {
  int rc = git_repository_init(out, path, static_cast<unsigned>(bare));
  if (rc < 0) return rc;
  git_config* config = nullptr;
  rc = git_repository_config(&config, *out);
  if (rc == 0) {
    rc = git_config_set_bool(config, "core.symlinks", 0);
    git_config_free(config);
  }
  if (rc < 0) {
    git_repository_free(*out);
    *out = nullptr;
  }
  return rc;
}

int GiveUp(Attempt& attempt, std::string why) {
  attempt.refusal = std::move(why);
  git_error_set_str(GIT_ERROR_NET, attempt.refusal.c_str());
  return GIT_EUSER;
}

int Credentials(git_credential** out, const char* url, const char* user_from_url, unsigned int allowed,
                void* payload) {
  auto& attempt = *static_cast<Attempt*>(payload);
  const GitAuth& auth = *attempt.auth;
  const char* ssh_user = user_from_url && *user_from_url ? user_from_url : auth.user.c_str();
  if (auth.kind == GitAuth::Kind::kSshKey && (allowed & GIT_CREDENTIAL_USERNAME)) {
    return git_credential_username_new(out, ssh_user);
  }
  // Asked again within one attempt: the server refused what was offered.
  if (++attempt.credential_calls > 1) {
    return GiveUp(attempt, auth.kind == GitAuth::Kind::kBasic
                               ? fmt::format("authentication failed for {}: user name or password refused",
                                             RedactUrl(url ? url : ""))
                               : fmt::format("SSH key {} refused", attempt.ssh_key));
  }
  if (auth.kind == GitAuth::Kind::kBasic && (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) {
    return git_credential_userpass_plaintext_new(out, auth.user.c_str(), auth.password.c_str());
  }
  if (auth.kind == GitAuth::Kind::kSshKey && (allowed & GIT_CREDENTIAL_SSH_KEY)) {
    return git_credential_ssh_key_new(out, ssh_user, nullptr, attempt.ssh_key.c_str(), nullptr);
  }
  return GiveUp(attempt, fmt::format("the server asks for a kind of credentials that is not configured ({:#x})",
                                     allowed));
}

Status CloneOnce(const std::string& address, const std::string& target, Attempt& attempt) {
  git_clone_options options = GIT_CLONE_OPTIONS_INIT;
  options.fetch_opts.callbacks.sideband_progress = ShowProgress;
  options.fetch_opts.callbacks.transfer_progress = CountTransfer;
  if (attempt.auth->kind != GitAuth::Kind::kAnonymous) options.fetch_opts.callbacks.credentials = Credentials;
  options.fetch_opts.callbacks.payload = &attempt;
  options.repository_cb = CreateRepository;
  if (!attempt.branch.empty()) {
    options.checkout_branch = attempt.branch.c_str();
    options.remote_cb = RemoteForBranch;
    options.remote_cb_payload = &attempt;
  }
  git_repository* repo = nullptr;
  const int rc = git_clone(&repo, address.c_str(), target.c_str(), &options);
  git_repository_free(repo);
  if (rc == 0) return Ok();
  if (attempt.watch != nullptr) {
    if (std::optional<std::string> why = attempt.watch->reason()) return Fail(*why);
  }
  if (rc == GIT_EUSER && !attempt.refusal.empty()) return Fail(attempt.refusal);
  const git_error* e = git_error_last();
  return Fail(e && e->message ? std::string(e->message) : fmt::format("git clone failed ({})", rc));
}

}  // namespace

Status CloneWithAuth(const std::string& address, const std::string& target, const std::string& branch,
                     const GitAuth& auth, const CloneLimits& limits) {
  InitLibgit2Once();
  CloneWatch watch(limits);  // over every attempt
  if (auth.kind != GitAuth::Kind::kSshKey) {
    Attempt attempt{.auth = &auth, .branch = branch, .watch = &watch};
    return CloneOnce(address, target, attempt);
  }
  Status cloned = Fail("no SSH key to try");
  for (size_t i = 0; i < auth.ssh_keys.size(); ++i) {
    if (i > 0) {
      TLOG_INFO("SSH 密钥 {} 克隆失败: {}", auth.ssh_keys[i - 1], LogSafe(cloned.error().what()));
      TLOG_INFO("自动使用 SSH 密钥: {}", auth.ssh_keys[i]);
      // A failed attempt may leave part of a repository behind.
      if (Status ready = ensureTargetDir(target); !ready) return ready;
    }
    Attempt attempt{.auth = &auth, .branch = branch, .ssh_key = auth.ssh_keys[i], .watch = &watch};
    cloned = CloneOnce(address, target, attempt);
    if (cloned || watch.stopped()) return cloned;
  }
  return cloned;
}

Status CloneRepository(const std::string& address, const std::string& target, const std::string& branch,
                       const std::string& user, const std::string& password, const CloneLimits& limits) {
  if (Status ready = ensureTargetDir(target); !ready) return ready;
  Result<GitAuth> auth = getAuthMethod(address, user, password);
  if (!auth) return Fail(auth.error());
  TLOG_INFO("正在克隆: {} -> {}", LogSafe(RedactUrl(address)), LogSafe(target));
  Status cloned = CloneWithAuth(address, target, branch, *auth, limits);
  if (!cloned) PrintNow("克隆失败: " + cloned.error().what() + "\n");
  return cloned;
}

}  // namespace trel
