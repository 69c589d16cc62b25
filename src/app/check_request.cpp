/*
 * Packs a CheckRequest into one CBOR message for the check host's socket and unpacks it on the
 * other side. The macro lists generate the JSON conversions that EncodeCheckRequest and
 * DecodeCheckRequest use for the settings and limits, and the static_asserts tie those lists to
 * the structs' sizes. Both functions name the request's members by hand, so a new member needs a
 * line in each. CheckLimitsOf turns configured limits into the ones a request carries.
 */
#include "app/check_request.h"

#include <nlohmann/json.hpp>

namespace trel {

// Every field of the settings crosses to the run's process. A field added to
// a settings struct must be added to its line here as well: the size checks
// below fail until it is (a run would silently see its default otherwise).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ServerSettings, PORT, HOST_IP, HOST_DOMAIN_NAME, ALLOW_ORIGINS, MAX_UPLOAD_BYTES,
                                   MAX_TYPE_PIECES, REQUEST_HEADER_TIMEOUT, REQUEST_BODY_TIMEOUT,
                                   REQUEST_BODY_MIN_RATE, MAX_CONNS_PER_CLIENT, MAX_BODY_BYTES, UPLOAD_WORKERS)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PgsqlSettings, TYPE, NAME, DATABASE_HOST, DATABASE_PORT, DATA_AK, DATA_SK,
                                   MAX_IDLE_CONNS, MAX_OPEN_CONNS, MAX_BUSY_CONNS)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LogSettings, LOG_LEVEL, LOG_MAX_SIZE, LOG_MAX_BACKUP, LOG_MAX_AGE, IS_STDOUT,
                                   IS_STACK_TRACE)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(HookSettings, COMPATIBILITY_IP, COMPATIBILITY_REPO_URL, LICENSE_ADDRESS,
                                   LICENSE_USERNAME, LICENSE_PASSWORD, INNER_TEST_URL, SONAR_TOKEN,
                                   COMPATIBILITY_KEY_SECRET, LICENSE_INHOUSE_PACKAGES, LICENSE_LOGIN_WAIT_SECONDS, CHECK_MEMORY_MB,
                                   CHECK_CPU_SECONDS, CHECK_TIME_SECONDS)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(JenkinsSettings, JENKINS_DOMAIN_NAME, JENKINS_PORT, JENKINS_AK, JENKINS_SK)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(KojiSettings, KOJI_AK, KOJI_SK, KOJI_BPAK, KOJI_BPSK, KOJI_INNER_ADDR,
                                   KOJI_OUTER_PORT_ADDR, KOJI_OUTER_ADDR, EXCLUDED_PLATFORM_ADDR)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(GitSettings, GITEE_USERNAME, GITEE_PASSWORD, GERRIT_USERNAME, GERRIT_PASSWORD,
                                   GITEE_PUBLIC_HOST, GITEE_MIRROR_HOST, GERRIT_HOSTS, CLONE_MAX_SECONDS,
                                   CLONE_LOW_SPEED_BYTES, CLONE_LOW_SPEED_SECONDS)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SandboxSettings, ALLOW_UNSANDBOXED, MAX_PROCESSES, MAX_FILE_BYTES,
                                   MAX_CPU_SECONDS, UNPACK_MAX_BYTES, UNPACK_MAX_ENTRIES, UNPACK_MAX_DEPTH,
                                   FIRST_UID, UID_COUNT)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ClusterSettings, INSTANCE_ID, LEASE_SECONDS, ID_NODE, CREATE_TABLES)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Settings, server, pgsql, log, hook, jenkins, koji, git, sandbox, cluster)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CheckLimits, memory_mb, cpu_seconds, time_seconds)

namespace {

// The sums below count storage slots, not names. With a 32-byte std::string, ServerSettings is 4 *
// 32 + 8 * 8 = 192 bytes; one more int64_t makes it 200 and the build stops. Add the field to its
// macro list first and only then raise the count: the count alone would satisfy the compiler while
// the run still saw the default.
constexpr size_t kText = sizeof(std::string);
constexpr size_t kInt = sizeof(int64_t);
static_assert(sizeof(ServerSettings) == 4 * kText + 8 * kInt, "a server setting is missing from the check request");
static_assert(sizeof(PgsqlSettings) == 6 * kText + 3 * kInt, "a pgsql setting is missing from the check request");
static_assert(sizeof(HookSettings) == 9 * kText + 4 * kInt, "a hook setting is missing from the check request");
static_assert(sizeof(JenkinsSettings) == 3 * kText + kInt, "a jenkins setting is missing from the check request");
static_assert(sizeof(KojiSettings) == 8 * kText, "a koji setting is missing from the check request");
static_assert(sizeof(GitSettings) == 7 * kText + 3 * kInt, "a git setting is missing from the check request");
static_assert(sizeof(SandboxSettings) == 9 * kInt, "a sandbox setting is missing from the check request");
static_assert(sizeof(ClusterSettings) == kText + 3 * kInt, "a cluster setting is missing from the check request");
// Six fields are listed but only five slots counted, because some of the small ones share a slot.
static_assert(sizeof(LogSettings) == kText + 4 * kInt, "a log setting is missing from the check request");

}  // namespace

// A limit that is zero or negative is replaced by the default of a fresh HookSettings: 4096, 0 and
// -1 give 4096 and two defaults. This matters for the time limit, since the host loop takes 0
// seconds as no deadline.
CheckLimits CheckLimitsOf(const HookSettings& hook) {
  const HookSettings d;
  const auto positive = [](int64_t v, int64_t fallback) { return v > 0 ? v : fallback; };
  // Positional, in the order CheckLimits declares its members; all are int64_t, so a swap would
  // still compile.
  return {positive(hook.CHECK_MEMORY_MB, d.CHECK_MEMORY_MB), positive(hook.CHECK_CPU_SECONDS, d.CHECK_CPU_SECONDS),
          positive(hook.CHECK_TIME_SECONDS, d.CHECK_TIME_SECONDS)};
}

std::string EncodeCheckRequest(const CheckRequest& r) {
  // An nlohmann::json object sorts its keys, while ordered_json keeps them as inserted. The row is
  // therefore encoded by itself and embedded as a binary value, which preserves its key order
  // inside the sorted outer object.
  nlohmann::ordered_json param;
  to_json(param, r.param);
  nlohmann::json j{{"job", r.job},
                   {"args", r.args},
                   {"check", r.check},
                   {"param", nlohmann::json::binary(nlohmann::ordered_json::to_cbor(param))},
                   {"settings", r.settings},
                   {"conninfo", r.conninfo},
                   {"hook_root", r.hook_root},
                   {"compatibility_jump", r.compatibility_jump},
                   {"license_token", r.license_token},
                   {"limits", r.limits}};
  // CBOR: texts from packages need not be UTF-8, and pass byte for byte.
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(j);
  // The result may hold zero bytes, so it must travel with its length, never as a C string.
  return std::string(bytes.begin(), bytes.end());
}

// Truncated input, trailing bytes, a missing key or a value of the wrong type all throw inside the
// try and come back as kMalformed; a half-filled request is never returned. The host then reports
// the message on the run's status pipe and forks nothing.
Result<CheckRequest> DecodeCheckRequest(std::string_view text) {
  try {
    const nlohmann::json j = nlohmann::json::from_cbor(text.begin(), text.end());
    CheckRequest r;
    j.at("job").get_to(r.job);
    j.at("args").get_to(r.args);
    j.at("check").get_to(r.check);
    // Mirrors the encoder: get_binary throws unless the row was embedded as a binary value.
    from_json(nlohmann::ordered_json::from_cbor(j.at("param").get_binary()), r.param);
    j.at("settings").get_to(r.settings);
    j.at("conninfo").get_to(r.conninfo);
    j.at("hook_root").get_to(r.hook_root);
    j.at("compatibility_jump").get_to(r.compatibility_jump);
    j.at("license_token").get_to(r.license_token);
    j.at("limits").get_to(r.limits);
    return r;
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kMalformed, std::string("check request: ") + e.what());
  }
}

}  // namespace trel
