#pragma once
// A build-system account: the user name and password a koji call logs in with.

#include <string>

namespace trel {

struct KojiAccount {
  std::string user;
  std::string password;

  // No user name: the call runs without logging in.
  bool empty() const { return user.empty(); }
};

}  // namespace trel
