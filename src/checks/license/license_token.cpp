/*
 * Logs in to the licence service and keeps the token it gives in a shared LicenseToken.
 * GetLicenseToken does the exchange and touches no shared state; LoginAtStart and
 * RefreshLicenseToken read the current token, pass it in as the fallback and store what comes
 * back. The network call runs without the token's lock, so readers are not held up by a slow
 * login.
 */
#include "checks/license/license_token.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/logger.h"
#include "core/stdout_line.h"
#include "net/bounded_json.h"
#include "net/json_html_escape.h"
#include "net/json_member.h"
#include "net/url.h"

namespace trel {
namespace {

struct LoginResponse {
  int64_t code = 0;
  std::string access_token;
  std::string msg;
};

// Decodes the login answer: unknown keys are ignored, null leaves a field as
// it is, a value of another type fails.
Result<LoginResponse> DecodeLoginResponse(const std::string& body) {
  LoginResponse out;
  Result<nlohmann::json> parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("answer is not an object");
  if (const auto* code = JsonMember(doc, "code"); code && !code->is_null()) {
    if (!code->is_number_integer()) return Fail("code is not an integer");
    // A value above INT64_MAX would turn negative in the conversion below: 9223372036854775808
    // would become the lowest int64_t.
    if (code->is_number_unsigned() && code->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail("code out of range");
    }
    out.code = code->get<int64_t>();
  }
  if (const auto* msg = JsonMember(doc, "msg"); msg && !msg->is_null()) {
    if (!msg->is_string()) return Fail("msg is not a string");
    out.msg = msg->get<std::string>();
  }
  if (const auto* data = JsonMember(doc, "data"); data && !data->is_null()) {
    if (!data->is_object()) return Fail("data is not an object");
    // Both tokens must be strings or null, although only access_token is kept: a refresh_token of
    // 5 makes the whole answer fail.
    for (const char* key : {"access_token", "refresh_token"}) {
      if (const auto* v = JsonMember(*data, key); v && !v->is_null() && !v->is_string()) {
        return Fail(fmt::format("{} is not a string", key));
      }
    }
    if (const auto* token = JsonMember(*data, "access_token"); token && !token->is_null()) {
      out.access_token = token->get<std::string>();
    }
  }
  return out;
}

}  // namespace

std::string GetLicenseToken(const HookSettings& hook, const HttpClient& http, const std::string& current) {
  std::string body;
  // dump() throws when a string is not valid UTF-8, which the configured name or password could
  // be; the exception ends here and the current token stays in use.
  try {
    nlohmann::ordered_json login;
    login["password"] = hook.LICENSE_PASSWORD;
    login["username_or_phone"] = hook.LICENSE_USERNAME;
    body = EscapeJsonHtml(login.dump());
  } catch (const std::exception& e) {
    TLOG_ERROR("{}", Plain("License login body json marshal err:", e.what()));
    return current;
  }

  Result<std::string> url = JoinUrlPath(hook.LICENSE_ADDRESS, {"/user/login"});
  if (!url) {
    TLOG_ERROR("{}", Plain("License login request err:", url.error()));
    return current;
  }
  Result<HttpResponse> answer = http.Do({"POST", *url, {{"Content-Type", "application/json"}}, body});
  if (!answer) {
    TLOG_ERROR("{}", Plain("License login request err:", answer.error()));
    return current;
  }
  if (answer->status != 200) return current;

  Result<LoginResponse> login = DecodeLoginResponse(answer->body);
  if (!login) return current;
  // A refused login can also arrive with HTTP status 200, so the code in the body decides.
  if (login->code != 0) {
    TLOG_ERROR("{}", Plain("Get License Token failed, reason: ", login->msg));
    return current;
  }
  return login->access_token;
}

// `http` and `token` must not be null, as the thread dereferences both. The thread is detached and
// may outlive this call, so it holds its own copy of the settings and shares ownership of the
// client and the token.
void LoginAtStart(const HookSettings& hook, std::shared_ptr<const HttpClient> http, std::shared_ptr<LicenseToken> token,
                  std::chrono::milliseconds wait) {
  struct Ending {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
  };
  // Shared with the thread, because after a time-out this function returns while the thread still
  // has to lock the mutex and signal.
  auto ending = std::make_shared<Ending>();
  std::thread([hook, http = std::move(http), token, ending] {
    const std::string current = token->Get();
    std::string fresh = GetLicenseToken(hook, *http, current);
    // Writing `current` back could undo a newer token that the scheduled refresh stored in the
    // meantime.
    if (fresh != current) token->Set(std::move(fresh));  // a failed login gives `current` back: keep what is there
    std::lock_guard lock(ending->mu);
    // Set only after the token is stored, so a caller released in time already finds the new token
    // in place.
    ending->done = true;
    ending->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(ending->mu);
  // The predicate covers a login that ended before the wait began, as well as spurious wake-ups.
  if (ending->done_cv.wait_for(lock, wait, [&] { return ending->done; })) return;
  TLOG_WARN("License login: no answer within {}; start-up goes on without a token (the login goes on, and "
            "RefreshLicenseToken logs in again)",
            FormatDuration(wait));
}

void RefreshLicenseToken(const HookSettings& hook, const HttpClient& http, LicenseToken& token) {
  std::string fresh = GetLicenseToken(hook, http, token.Get());
  // The line is built before the move below, which leaves `fresh` without a dependable value.
  const std::string line = fmt::format("RefreshLicenseToken licenseToken: {}", MaskToken(fresh));
  token.Set(std::move(fresh));
  PrintStdoutLine(line);
}

std::string MaskToken(const std::string& token) {
  if (token.empty()) return "<empty>";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 fills 32 bytes of the buffer and the first four are printed. A token of 40 bytes reads
  // "****** (40 characters, sha256 " followed by eight hex digits and ")".
  EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  return fmt::format("****** ({} characters, sha256 {:02x}{:02x}{:02x}{:02x})", token.size(), digest[0], digest[1],
                     digest[2], digest[3]);
}

}  // namespace trel
