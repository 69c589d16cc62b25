// SSH keys: which keys getAuthMethod offers, and a clone over SSH against a
// real sshd on 127.0.0.1 where the first key is refused and the next one
// must still get its turn (libssh2 1.10 signs RSA keys only with SHA-1, which
// OpenSSH 8.8 and later refuse).

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "pipeline/git_clone.h"
#include "pipeline/git_clone_auth.h"
#include "pipeline/git_server.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// libgit2 1.5 leaks on every SSH connection, whatever its caller does: the
// two path strings of $HOME/.ssh/known_hosts (cleared, never freed) and the
// libssh2 known-hosts list. LeakSanitizer leaves out what this thread
// allocates while one of these lives; the clones over file and HTTP, which
// run the same code of ours, are still checked.
class SshTransportLeaksIgnored {
 public:
#if defined(__SANITIZE_ADDRESS__)
  SshTransportLeaksIgnored() { __lsan_disable(); }
  ~SshTransportLeaksIgnored() { __lsan_enable(); }
#endif
};

void Run(const std::vector<std::string>& args) {
  CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = args[0], .Args = {args.begin() + 1, args.end()}},
                                         std::chrono::seconds(60));
  if (run.error) throw std::runtime_error(args[0] + " failed: " + run.output);
}

// ssh-keygen of a key without (or with) a passphrase.
fs::path Key(const fs::path& path, const std::string& type, const std::string& passphrase = "",
             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test", "-f", path.string()};
  if (type == "rsa") args.insert(args.end(), {"-b", "1024"});  // small keys: quick to make
  args.insert(args.end(), extra.begin(), extra.end());
  Run(args);
  return path;
}

TEST(GetAuthMethod, FirstMatchWinsAndUsableKeysAreKeptInOrder) {
  testing::TempDir home("sshhome");
  const fs::path ssh = home / ".ssh";
  fs::create_directories(ssh);
  testing::LogCapture log;

  // Credentials win whatever the address.
  Result<GitAuth> basic = getAuthMethod("git@host:repo.git", "u", "p", ssh.string());
  EXPECT_EQ(basic->kind, GitAuth::Kind::kBasic);
  EXPECT_TRUE(log.Contains("[info] 使用 HTTP 基础认证"));
  EXPECT_EQ(getAuthMethod("https://h/r.git", "u", "", ssh.string())->kind, GitAuth::Kind::kAnonymous);

  // No usable key: a warning, then anonymous access.
  Key(ssh / "id_rsa", "rsa", "a passphrase");
  testing::WriteFile(ssh / "id_dsa", "not a key\n");
  log.Clear();
  Result<GitAuth> none = getAuthMethod("git@host:repo.git", "", "", ssh.string());
  EXPECT_EQ(none->kind, GitAuth::Kind::kAnonymous);
  EXPECT_TRUE(log.Contains("[info] 警告: 检测到 SSH URL 但未找到可用的 SSH 密钥")) << log.text();
  EXPECT_TRUE(log.Contains("[info] 使用匿名访问"));

  // The readable key at the second place is used.
  Key(ssh / "id_ed25519", "ed25519");
  log.Clear();
  Result<GitAuth> ed = getAuthMethod("git@host:repo.git", "", "", ssh.string());
  ASSERT_EQ(ed->kind, GitAuth::Kind::kSshKey);
  EXPECT_EQ(ed->user, "git");
  EXPECT_EQ(ed->ssh_keys, (std::vector<std::string>{(ssh / "id_ed25519").string()}));
  EXPECT_TRUE(log.Contains("[info] 自动使用 SSH 密钥: " + (ssh / "id_ed25519").string())) << log.text();

  // An RSA key without a passphrase (OpenSSH or PEM form) comes first, the
  // others stay as fallbacks.
  fs::remove(ssh / "id_rsa");
  Key(ssh / "id_rsa", "rsa", "", {"-m", "PEM"});
  EXPECT_EQ(getAuthMethod("git@host:repo.git", "", "", ssh.string())->ssh_keys,
            (std::vector<std::string>{(ssh / "id_rsa").string(), (ssh / "id_ed25519").string()}));

  // Not an SSH address: no keys looked at.
  EXPECT_EQ(getAuthMethod("ssh://git@host/repo.git", "", "", ssh.string())->kind, GitAuth::Kind::kAnonymous);
}

TEST(GetAuthMethod, KeyFormsThatLoadWithoutAPassphrase) {
  testing::TempDir dir("keys");
  EXPECT_TRUE(SshKeyLoadsWithoutPassphrase(Key(dir / "ed", "ed25519").string()));
  EXPECT_TRUE(SshKeyLoadsWithoutPassphrase(Key(dir / "rsa", "rsa").string()));
  EXPECT_TRUE(SshKeyLoadsWithoutPassphrase(Key(dir / "pem", "rsa", "", {"-m", "PEM"}).string()));
  EXPECT_TRUE(SshKeyLoadsWithoutPassphrase(Key(dir / "ecdsa", "ecdsa", "", {"-m", "PEM"}).string()));
  EXPECT_FALSE(SshKeyLoadsWithoutPassphrase(Key(dir / "ed-pass", "ed25519", "secret").string()));
  EXPECT_FALSE(SshKeyLoadsWithoutPassphrase(Key(dir / "pem-pass", "rsa", "secret", {"-m", "PEM"}).string()));
  EXPECT_FALSE(SshKeyLoadsWithoutPassphrase(Key(dir / "p8-pass", "rsa", "secret", {"-m", "PKCS8"}).string()));
  EXPECT_FALSE(SshKeyLoadsWithoutPassphrase((dir / "ed.pub").string()));
  EXPECT_FALSE(SshKeyLoadsWithoutPassphrase((dir / "missing").string()));
  testing::WriteFile(dir / "truncated", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----\n");
  EXPECT_FALSE(SshKeyLoadsWithoutPassphrase((dir / "truncated").string()));
}

// An sshd of the test's own on a free port of 127.0.0.1, for the user the
// test runs as (root: sshd needs root to serve logins).
class TestSshd {
 public:
  explicit TestSshd(const fs::path& dir) : dir_(dir) {
    port_ = testing::FreePort();
    Key(dir / "host_key", "ed25519");
    const fs::path config = fs::absolute(dir / "sshd_config");  // sshd re-executes itself with it
    testing::WriteFile(config, "Port " + std::to_string(port_) +
                                   "\nListenAddress 127.0.0.1\nHostKey " + (dir / "host_key").string() +
                                   "\nPidFile " + (dir / "sshd.pid").string() +
                                   "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                                   "\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                   "UsePAM no\nPermitRootLogin prohibit-password\nAllowUsers root\nLogLevel VERBOSE\n");
    fs::create_directories("/run/sshd");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string sshd = "/usr/sbin/sshd", d = "-D", e = "-e", f = "-f", cfg = config.string();
    char* argv[] = {sshd.data(), d.data(), e.data(), f.data(), cfg.data(), nullptr};
    if (::posix_spawn(&pid_, sshd.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ready_ = pid_ > 0 && testing::WaitFor([this] { return Accepts(); }, std::chrono::milliseconds(10000));
  }
  ~TestSshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() const { return testing::ReadFile(dir_ / "sshd.log"); }
  // The known_hosts line for this server.
  std::string KnownHost() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + testing::ReadFile(dir_ / "host_key.pub");
  }

 private:
  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(GitCloneSsh, RefusedKeyDoesNotStopTheNextOne) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "the test sshd needs root";
  testing::TempDir dir("ssh");
  const fs::path upstream = testing::MakeUpstream(dir / "srv");
  const fs::path home = dir / "home";
  fs::create_directories(home / ".ssh");
  // id_rsa is refused by the server (it is not among the authorized keys, as
  // an RSA key whose SHA-1 signature an OpenSSH >= 8.8 server refuses);
  // id_ed25519 is accepted.
  Key(home / ".ssh" / "id_rsa", "rsa");
  Key(home / ".ssh" / "id_ed25519", "ed25519");
  testing::WriteFile(dir / "authorized_keys", testing::ReadFile(home / ".ssh" / "id_ed25519.pub"));
  TestSshd sshd(dir.path());
  ASSERT_TRUE(sshd.ready()) << sshd.log();
  testing::WriteFile(home / ".ssh" / "known_hosts", sshd.KnownHost());

  // libgit2 reads $HOME/.ssh/known_hosts.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  const GitAuth auth{.kind = GitAuth::Kind::kSshKey,
                     .user = "root",
                     .ssh_keys = {(home / ".ssh" / "id_rsa").string(), (home / ".ssh" / "id_ed25519").string()}};
  const std::string address = "ssh://root@127.0.0.1:" + std::to_string(sshd.port()) + upstream.string();
  testing::LogCapture log;
  const fs::path target = dir / "clone";
  fs::create_directories(target);
  Status cloned = [&] {
    [[maybe_unused]] SshTransportLeaksIgnored ignored;
    return CloneWithAuth(address, target.string(), "feature/x", auth);
  }();

  if (!cloned) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(cloned) << cloned.error().what() << "\n" << log.text() << "\n" << sshd.log();
  EXPECT_TRUE(fs::is_regular_file(target / "patch.diff"));
  EXPECT_TRUE(log.Contains("[info] 自动使用 SSH 密钥: " + (home / ".ssh" / "id_ed25519").string())) << log.text();

  // Unknown host key: refused, whatever key is offered.
  testing::WriteFile(home / ".ssh" / "known_hosts", "");
  fs::remove_all(target);
  fs::create_directories(target);
  Status unknown = [&] {
    [[maybe_unused]] SshTransportLeaksIgnored ignored;
    return CloneWithAuth(address, target.string(), "feature/x", auth);
  }();
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().what().find("hostkey"), std::string::npos) << unknown.error().what();
}

}  // namespace
}  // namespace trel
