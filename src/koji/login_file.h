#pragma once
// How a build-system account reaches the koji client without a command line.
//
// The user name and password go into a private client configuration file: a
// [koji] section with authtype, user and password, in a directory of its own
// (mode 0700) under the temporary directory, the file itself mode 0600. The
// client gets the file's path with --config (the client still reads the
// host's own configuration first, so site settings stay in force) and the
// file is removed when the call ends. Nothing of the account shows on the
// client's command line, in /proc/<pid>/cmdline, in its environment or in a
// log line.

#include <string>

#include "core/error.h"

namespace trel {

struct KojiAccount {
  std::string user;
  std::string password;

  // No user name: the call runs without logging in.
  bool empty() const { return user.empty(); }
};

class KojiLoginFile {
 public:
  // Writes the file. Fails when a value holds a line break (it would end the
  // value early) or the file cannot be written; nothing is left behind then.
  static Result<KojiLoginFile> Create(const KojiAccount& account);

  KojiLoginFile(KojiLoginFile&& other) noexcept;
  KojiLoginFile& operator=(KojiLoginFile&& other) noexcept;
  KojiLoginFile(const KojiLoginFile&) = delete;
  KojiLoginFile& operator=(const KojiLoginFile&) = delete;
  ~KojiLoginFile();

  const std::string& path() const { return path_; }

 private:
  KojiLoginFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  void Remove();

  std::string dir_;
  std::string path_;
};

// The configuration text for the account (values with '%' doubled, as the
// client's configuration reader expects).
std::string KojiLoginText(const KojiAccount& account);

}  // namespace trel
