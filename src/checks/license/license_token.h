#pragma once
// The licence service's access token held in memory (licenseToken), and the
// login that renews it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/settings.h"
#include "net/http_client.h"

namespace trel {

// Read and replaced whole under a lock: a reader never sees a partly
// replaced token. Empty until the first successful login.
class LicenseToken {
 public:
  std::string Get() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void Set(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

// Logs in at LICENSE_ADDRESS/user/login with LICENSE_USERNAME and
// LICENSE_PASSWORD through `http`. Gives the new access token, or `current`
// when the login fails (failures are logged as "License login request err:"
// and "Get License Token failed, reason: "). Never stops start-up.
std::string GetLicenseToken(const HookSettings& hook, const HttpClient& http, const std::string& current);

// The login at start-up: GetLicenseToken on a thread of its own, waited for
// at most `wait`. When it has not ended by then, start-up goes on without a
// token and says so at warn level; the login goes on with the client's whole
// retry policy, and the token it gets (never a failed one) is kept when it
// comes. The scheduled refresh logs in again either way.
void LoginAtStart(const HookSettings& hook, std::shared_ptr<const HttpClient> http,
                  std::shared_ptr<LicenseToken> token, std::chrono::milliseconds wait);

// The scheduled refresh: logs in again, keeps the result, and prints one line
// to standard output showing the token masked.
void RefreshLicenseToken(const HookSettings& hook, const HttpClient& http, LicenseToken& token);

// The masked form printed for a token: never any of its characters, only its
// length and a short digest, so that an operator can tell tokens apart.
std::string MaskToken(const std::string& token);

}  // namespace trel
