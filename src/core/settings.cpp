/*
 * Turns INI configuration, from a file or from text in memory, into a filled Settings value. Both
 * ways parse first and then hand the result to Fill, which runs one loader per section. The
 * loaders read their keys through a SectionReader, which applies the rules for text, numbers,
 * flags and Base64 values. A bad number or Base64 value does not stop loading: the number gets its
 * fallback and the Base64 value becomes empty.
 */
#include "core/settings.h"

#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/ini_file.h"

namespace trel {
namespace {

constexpr const char* kLoadFailed = "配置文件读取失败，请检查配置文件！";

// Reads one section with the rules of each kind of key.
class SectionReader {
 public:
  SectionReader(const IniFile& ini, std::string section) : ini_(ini), section_(std::move(section)) {}

  std::string Text(const char* key) const { return ini_.Get(section_, key).value_or(""); }
  // A key with an empty value counts as missing here: an empty PORT gives 8080, the same as no
  // PORT.
  std::string Text(const char* key, const char* fallback) const {
    std::string v = Text(key);
    return v.empty() ? fallback : v;
  }
  // The fallback replaces only text that is no valid integer. Zero and negative numbers pass
  // through, so a key that must be positive needs its own check in the loader.
  int64_t Int(const char* key, int64_t fallback) const { return ParseIntSetting(Text(key), fallback); }
  bool Flag(const char* key) const { return ParseFlagSetting(Text(key)); }
  std::string Base64(const char* key) const { return base64ToStr(Text(key)); }

 private:
  const IniFile& ini_;
  std::string section_;
};

void LoadServer(const IniFile& ini, ServerSettings& s) {
  SectionReader r(ini, "server");
  s.PORT = r.Text("PORT", "8080");
  s.HOST_IP = r.Text("HOST_IP", "127.0.0.1");
  s.HOST_DOMAIN_NAME = r.Text("HOST_DOMAIN_NAME", "localhost");
  s.ALLOW_ORIGINS = r.Text("ALLOW_ORIGINS");
  // The shift is done in 64 bits, since 8 << 30 (8589934592) does not fit a 32-bit int.
  s.MAX_UPLOAD_BYTES = r.Int("MAX_UPLOAD_BYTES", int64_t{8} << 30);
  s.MAX_TYPE_PIECES = r.Int("MAX_TYPE_PIECES", 64);
  s.REQUEST_HEADER_TIMEOUT = r.Int("REQUEST_HEADER_TIMEOUT", 20);
  s.REQUEST_BODY_TIMEOUT = r.Int("REQUEST_BODY_TIMEOUT", 20);
  s.REQUEST_BODY_MIN_RATE = r.Int("REQUEST_BODY_MIN_RATE", 500);
  s.MAX_CONNS_PER_CLIENT = r.Int("MAX_CONNS_PER_CLIENT", 64);
  s.MAX_BODY_BYTES = r.Int("MAX_BODY_BYTES", 4096);
  s.UPLOAD_WORKERS = r.Int("UPLOAD_WORKERS", 64);
}

void LoadData(const IniFile& ini, PgsqlSettings& s) {
  SectionReader r(ini, "pgsql");
  s.TYPE = r.Text("TYPE");
  s.NAME = r.Text("NAME");
  s.DATABASE_HOST = r.Text("DATABASE_HOST");
  s.DATABASE_PORT = r.Text("DATABASE_PORT", "5432");
  s.DATA_AK = r.Text("DATA_AK");
  s.DATA_SK = r.Base64("DATA_SK");
  s.MAX_IDLE_CONNS = r.Int("MAX_IDLE_CONNS", PgsqlSettings{}.MAX_IDLE_CONNS);
  s.MAX_OPEN_CONNS = r.Int("MAX_OPEN_CONNS", PgsqlSettings{}.MAX_OPEN_CONNS);
  s.MAX_BUSY_CONNS = r.Int("MAX_BUSY_CONNS", PgsqlSettings{}.MAX_BUSY_CONNS);
  if (s.MAX_BUSY_CONNS <= 0) s.MAX_BUSY_CONNS = PgsqlSettings{}.MAX_BUSY_CONNS;
}

void LoadLog(const IniFile& ini, LogSettings& s) {
  SectionReader r(ini, "log");
  s.LOG_LEVEL = r.Text("LOG_LEVEL");
  s.LOG_MAX_SIZE = r.Int("LOG_MAX_SIZE", 10);
  s.LOG_MAX_BACKUP = r.Int("LOG_MAX_BACKUP", 6);
  s.LOG_MAX_AGE = r.Int("LOG_MAX_AGE", 30);
  s.IS_STDOUT = r.Flag("IS_STDOUT");
  s.IS_STACK_TRACE = r.Flag("IS_STACK_TRACE");
}

void LoadHook(const IniFile& ini, HookSettings& s) {
  SectionReader r(ini, "hook");
  s.COMPATIBILITY_IP = r.Text("COMPATIBILITY_IP");
  s.COMPATIBILITY_REPO_URL = r.Text("COMPATIBILITY_REPO_URL");
  s.LICENSE_ADDRESS = r.Text("LICENSE_ADDRESS");
  s.LICENSE_USERNAME = r.Text("LICENSE_USERNAME");
  s.LICENSE_PASSWORD = r.Base64("LICENSE_PASSWORD");
  s.INNER_TEST_URL = r.Text("INNER_TEST_URL");
  s.SONAR_TOKEN = r.Base64("SONAR_TOKEN");
  s.COMPATIBILITY_KEY_SECRET = r.Base64("COMPATIBILITY_KEY_SECRET");
  s.LICENSE_INHOUSE_PACKAGES = r.Text("LICENSE_INHOUSE_PACKAGES");
  s.LICENSE_LOGIN_WAIT_SECONDS = r.Int("LICENSE_LOGIN_WAIT_SECONDS", HookSettings{}.LICENSE_LOGIN_WAIT_SECONDS);
  if (s.LICENSE_LOGIN_WAIT_SECONDS <= 0) s.LICENSE_LOGIN_WAIT_SECONDS = HookSettings{}.LICENSE_LOGIN_WAIT_SECONDS;
  const HookSettings d;
  // A value of 0 or less gives the default, just as unreadable text does, so a configured 0 does
  // not mean "no limit" for these keys.
  const auto positive = [&](const char* key, int64_t fallback) {
    const int64_t v = r.Int(key, fallback);
    return v > 0 ? v : fallback;
  };
  s.CHECK_MEMORY_MB = positive("CHECK_MEMORY_MB", d.CHECK_MEMORY_MB);
  s.CHECK_CPU_SECONDS = positive("CHECK_CPU_SECONDS", d.CHECK_CPU_SECONDS);
  s.CHECK_TIME_SECONDS = positive("CHECK_TIME_SECONDS", d.CHECK_TIME_SECONDS);
}

void LoadJenkins(const IniFile& ini, JenkinsSettings& s) {
  SectionReader r(ini, "jenkins");
  s.JENKINS_DOMAIN_NAME = r.Text("JENKINS_DOMAIN_NAME", "localhost");
  s.JENKINS_PORT = r.Int("JENKINS_PORT", 8085);
  s.JENKINS_AK = r.Text("JENKINS_AK");
  s.JENKINS_SK = r.Base64("JENKINS_SK");
}

void LoadKoji(const IniFile& ini, KojiSettings& s) {
  SectionReader r(ini, "koji");
  s.KOJI_AK = r.Text("KOJI_AK");
  s.KOJI_SK = r.Base64("KOJI_SK");
  s.KOJI_BPAK = r.Text("KOJI_BPAK");
  s.KOJI_BPSK = r.Base64("KOJI_BPSK");
  s.KOJI_INNER_ADDR = r.Text("KOJI_INNER_ADDR");
  s.KOJI_OUTER_PORT_ADDR = r.Text("KOJI_OUTER_PORT_ADDR");
  s.KOJI_OUTER_ADDR = r.Text("KOJI_OUTER_ADDR");
  s.EXCLUDED_PLATFORM_ADDR = r.Text("EXCLUDED_PLATFORM_ADDR");
}

void LoadGit(const IniFile& ini, GitSettings& s) {
  SectionReader r(ini, "git");
  s.GITEE_USERNAME = r.Text("GITEE_USERNAME");
  s.GITEE_PASSWORD = r.Base64("GITEE_PASSWORD");
  s.GERRIT_USERNAME = r.Text("GERRIT_USERNAME");
  s.GERRIT_PASSWORD = r.Base64("GERRIT_PASSWORD");
  s.GITEE_PUBLIC_HOST = r.Text("GITEE_PUBLIC_HOST");
  s.GITEE_MIRROR_HOST = r.Text("GITEE_MIRROR_HOST");
  s.GERRIT_HOSTS = r.Text("GERRIT_HOSTS");
  const GitSettings d;
  s.CLONE_MAX_SECONDS = r.Int("CLONE_MAX_SECONDS", d.CLONE_MAX_SECONDS);
  s.CLONE_LOW_SPEED_BYTES = r.Int("CLONE_LOW_SPEED_BYTES", d.CLONE_LOW_SPEED_BYTES);
  s.CLONE_LOW_SPEED_SECONDS = r.Int("CLONE_LOW_SPEED_SECONDS", d.CLONE_LOW_SPEED_SECONDS);
}

void LoadSandbox(const IniFile& ini, SandboxSettings& s) {
  SectionReader r(ini, "sandbox");
  const SandboxSettings d;
  s.ALLOW_UNSANDBOXED = r.Flag("ALLOW_UNSANDBOXED");
  s.MAX_PROCESSES = r.Int("MAX_PROCESSES", d.MAX_PROCESSES);
  s.MAX_FILE_BYTES = r.Int("MAX_FILE_BYTES", d.MAX_FILE_BYTES);
  s.MAX_CPU_SECONDS = r.Int("MAX_CPU_SECONDS", d.MAX_CPU_SECONDS);
  s.UNPACK_MAX_BYTES = r.Int("UNPACK_MAX_BYTES", d.UNPACK_MAX_BYTES);
  s.UNPACK_MAX_ENTRIES = r.Int("UNPACK_MAX_ENTRIES", d.UNPACK_MAX_ENTRIES);
  s.UNPACK_MAX_DEPTH = r.Int("UNPACK_MAX_DEPTH", d.UNPACK_MAX_DEPTH);
  s.FIRST_UID = r.Int("FIRST_UID", d.FIRST_UID);
  s.UID_COUNT = r.Int("UID_COUNT", d.UID_COUNT);
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if the
  // system cuts it short without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The default instance id needs the server's port, read first.
void LoadCluster(const IniFile& ini, const ServerSettings& server, ClusterSettings& s) {
  SectionReader r(ini, "cluster");
  const ClusterSettings d;
  s.INSTANCE_ID = r.Text("INSTANCE_ID");
  // On a host named build1 without a PORT key this gives build1:8080. Instances that share host
  // name and port get the same id unless INSTANCE_ID is set.
  if (s.INSTANCE_ID.empty()) s.INSTANCE_ID = fmt::format("{}:{}", HostName(), server.PORT);
  s.LEASE_SECONDS = r.Int("LEASE_SECONDS", d.LEASE_SECONDS);
  s.ID_NODE = r.Int("ID_NODE", d.ID_NODE);
  s.CREATE_TABLES = r.Flag("CREATE_TABLES");
}

// LoadCluster must come after LoadServer, whose PORT it reads; the other sections do not depend on
// each other.
void Fill(const IniFile& ini, Settings& out) {
  LoadServer(ini, out.server);
  LoadData(ini, out.pgsql);
  LoadLog(ini, out.log);
  LoadHook(ini, out.hook);
  LoadJenkins(ini, out.jenkins);
  LoadKoji(ini, out.koji);
  LoadGit(ini, out.git);
  LoadSandbox(ini, out.sandbox);
  LoadCluster(ini, out.server, out.cluster);
}

// Sets the ASCII lower-case bit. Only letters can land in a to z this way, so the result is fit
// for comparing with letters and nothing else.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOk(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore is accepted only right after '0', so
  // 1_000 and 0x_1F pass while _1, 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Accepts an optional sign, then decimal, 0x, 0b, 0o or leading-zero octal digits; anything else,
// blanks and overflow included, gives no value. So 010 is 8, while 08 has no value because 8 is
// not an octal digit.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view whole = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    // A bare 0x is too short for this branch; it falls to the octal one, where x is refused as a
    // digit.
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 2) {
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  (void)prefixed;
  bool underscores = false;
  uint64_t value = 0;
  // Negative numbers reach one further than positive ones, 2^63 against 2^63 - 1; gathering the
  // value unsigned lets both limits fit.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so value never wraps. With the positive limit
    // 9223372036854775807, a gathered 922337203685477580 still takes a final 7 but refuses an 8.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  // The digit loop skips underscores wherever they stand, so their places are checked here, on the
  // text with its sign and prefix.
  if (underscores && !UnderscoreOk(whole)) return std::nullopt;
  // 2^63 does not fit a positive int64_t that could be negated, so the minimum is returned
  // directly.
  if (neg) return value == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t ParseIntSetting(const std::string& value, int64_t fallback) {
  return ParseInt64(value).value_or(fallback);
}

// The match is exact: a mixed spelling such as yEs is false, and so is an empty value.
bool ParseFlagSetting(const std::string& value) {
  static const char* const kTrue[] = {"1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  for (const char* t : kTrue) {
    if (value == t) return true;
  }
  return false;
}

// Line feeds in the decoded value are dropped, so a secret encoded together with its final newline
// comes out without it. If decoding fails, the error goes to standard output and the result is
// empty.
std::string base64ToStr(const std::string& text) {
  Result<std::string> decoded = DecodeBase64(text);
  if (!decoded) {
    std::cout << decoded.error().what() << std::endl;
    return "";
  }
  std::string result;
  result.reserve(decoded->size());
  for (char c : *decoded) {
    if (c != '\n') result.push_back(c);
  }
  return result;
}

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> names;
  size_t start = 0;
  // With <= a trailing empty piece still gets its turn, after which start lies past the end and
  // the loop stops. Blank pieces are skipped: "a, b,,c " gives a, b and c.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string_view piece = std::string_view(value).substr(start, comma - start);
    const size_t b = piece.find_first_not_of(" \t");
    if (b != std::string_view::npos) {
      const size_t e = piece.find_last_not_of(" \t");
      names.emplace_back(piece.substr(b, e - b + 1));
    }
    start = comma + 1;
  }
  return names;
}

// When the text does not parse, out is left untouched. Otherwise the loaders also write the keys
// that are absent, with their fallbacks, over whatever those fields held before.
bool LoadSettingsFromText(const std::string& text, Settings& out) {
  Result<IniFile> ini = IniFile::Parse(text);
  if (!ini) return false;
  Fill(*ini, out);
  return true;
}

// Returns a value even when the file cannot be loaded, so the caller sees a failure only as
// printed text. Fill has not run in that case, and fallbacks made by the loaders, such as the
// instance id from the host name, are not applied.
Settings InitConfig(const std::string& path) {
  Settings settings;
  Result<IniFile> ini = IniFile::Load(path);
  if (!ini) {
    std::cout << kLoadFailed << std::flush;
    return settings;
  }
  Fill(*ini, settings);
  return settings;
}

}  // namespace trel
