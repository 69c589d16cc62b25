#pragma once
// The INI settings, filled once at start-up and read-only afterwards.

#include <cstdint>
#include <string>
#include <vector>

namespace trel {

struct ServerSettings {
  std::string PORT;              // text with default "8080"
  std::string HOST_IP;           // text with default
  std::string HOST_DOMAIN_NAME;  // text with default
  std::string ALLOW_ORIGINS;     // comma-separated list
  int64_t MAX_UPLOAD_BYTES = int64_t{8} << 30;  // largest upload body; default 8 GiB
  int64_t MAX_TYPE_PIECES = 64;                 // most hook ids in one upload's "type"
  int64_t REQUEST_HEADER_TIMEOUT = 20;          // seconds for the request line and headers
  int64_t REQUEST_BODY_TIMEOUT = 20;            // seconds of grace for a body, and longest wait for its bytes
  int64_t REQUEST_BODY_MIN_RATE = 500;          // bytes per second a body must keep up after its grace
  int64_t MAX_CONNS_PER_CLIENT = 64;            // open connections one client address may hold
  int64_t MAX_BODY_BYTES = 4096;                // largest body of a request to any route but the upload
  int64_t UPLOAD_WORKERS = 64;                  // threads that read upload bodies
};

struct PgsqlSettings {
  std::string TYPE;
  std::string NAME;
  std::string DATABASE_HOST;
  std::string DATABASE_PORT;  // text with default "5432"
  std::string DATA_AK;
  std::string DATA_SK;  // base64 in the file; decoded here
  int64_t MAX_IDLE_CONNS = 10;   // connections the pool keeps open while nobody borrows them
  int64_t MAX_OPEN_CONNS = 100;  // connections the pool opens at most
  int64_t MAX_BUSY_CONNS = 16;   // statements the pool runs at once (0 or less: the default)
};

struct LogSettings {
  std::string LOG_LEVEL;
  int64_t LOG_MAX_SIZE = 0;    // default 10 (megabytes)
  int64_t LOG_MAX_BACKUP = 0;  // default 6
  int64_t LOG_MAX_AGE = 0;     // default 30 (days)
  bool IS_STDOUT = false;
  bool IS_STACK_TRACE = false;
};

struct HookSettings {
  std::string COMPATIBILITY_IP;
  std::string COMPATIBILITY_REPO_URL;
  std::string LICENSE_ADDRESS;
  std::string LICENSE_USERNAME;
  std::string LICENSE_PASSWORD;  // base64
  std::string INNER_TEST_URL;
  std::string SONAR_TOKEN;               // base64
  std::string COMPATIBILITY_KEY_SECRET;  // base64
  std::string LICENSE_INHOUSE_PACKAGES;  // comma-separated list
  // Longest wait of start-up for the licence login (0 or less: the default).
  int64_t LICENSE_LOGIN_WAIT_SECONDS = 5;
  // Limits of each check run's process (0 or less: the default).
  int64_t CHECK_MEMORY_MB = 8192;      // data memory it may add (heap, private writable mappings)
  int64_t CHECK_CPU_SECONDS = 7200;    // CPU time of the check process itself
  int64_t CHECK_TIME_SECONDS = 7200;   // wall-clock time of the run
};

struct JenkinsSettings {
  std::string JENKINS_DOMAIN_NAME;  // text with default
  int64_t JENKINS_PORT = 0;         // default 8085
  std::string JENKINS_AK;
  std::string JENKINS_SK;  // base64
};

struct KojiSettings {
  std::string KOJI_AK;
  std::string KOJI_SK;  // base64
  std::string KOJI_BPAK;
  std::string KOJI_BPSK;  // base64
  std::string KOJI_INNER_ADDR;
  std::string KOJI_OUTER_PORT_ADDR;
  std::string KOJI_OUTER_ADDR;
  std::string EXCLUDED_PLATFORM_ADDR;
};

struct GitSettings {
  std::string GITEE_USERNAME;
  std::string GITEE_PASSWORD;  // base64
  std::string GERRIT_USERNAME;
  std::string GERRIT_PASSWORD;  // base64
  std::string GITEE_PUBLIC_HOST;
  std::string GITEE_MIRROR_HOST;
  // Hosts (host, or host:port) the Gerrit account may go to, a comma list.
  // Empty: any https or ssh host a row names (warned at every start).
  std::string GERRIT_HOSTS;
  // Every clone ends: after this long in all, or when it receives less than
  // CLONE_LOW_SPEED_BYTES a second over CLONE_LOW_SPEED_SECONDS (0 turns that
  // check off).
  int64_t CLONE_MAX_SECONDS = 30 * 60;
  int64_t CLONE_LOW_SPEED_BYTES = 1024;
  int64_t CLONE_LOW_SPEED_SECONDS = 60;
};

// Preparation in the sandbox and the caps of every unpack.
struct SandboxSettings {
  bool ALLOW_UNSANDBOXED = false;                      // run package scripts bare when bwrap cannot run
  int64_t MAX_PROCESSES = 1024;                        // processes inside one sandbox
  int64_t MAX_FILE_BYTES = int64_t{20} << 30;          // largest file a sandboxed program may write
  int64_t MAX_CPU_SECONDS = 7200;                      // CPU time of each sandboxed process
  int64_t UNPACK_MAX_BYTES = int64_t{20} << 30;        // bytes one unpack may write
  int64_t UNPACK_MAX_ENTRIES = 1000000;                // entries one archive may hold
  int64_t UNPACK_MAX_DEPTH = 64;                       // path elements of one entry name
  int64_t FIRST_UID = 1900000000;                      // as root: the first user id sandboxes run as
  int64_t UID_COUNT = 1024;                            // as root: how many (one per sandbox running at once)
};

// Several instances on one database (used only once the database has the
// instance table and the claimed_by column; see db/migrations/).
struct ClusterSettings {
  std::string INSTANCE_ID;          // default "<host name>:<server PORT>"
  int64_t LEASE_SECONDS = 60;       // an instance whose heartbeat is older is dead; its rows are taken over
  int64_t ID_NODE = 1;              // node number of the upload id generator, unique among live instances
  bool CREATE_TABLES = false;       // let the service apply the migration itself
};

struct Settings {
  ServerSettings server;
  PgsqlSettings pgsql;
  LogSettings log;
  HookSettings hook;
  JenkinsSettings jenkins;
  KojiSettings koji;
  GitSettings git;
  SandboxSettings sandbox;
  ClusterSettings cluster;
};

// Reads the INI file at `path` (Paths::ConfigIni() in the service). A file
// that cannot be loaded prints "配置文件读取失败，请检查配置文件！" (no line end)
// to standard output and leaves every setting empty.
Settings InitConfig(const std::string& path);
// Same rules over INI text already in memory; returns false when the text is
// not INI (nothing filled then).
bool LoadSettingsFromText(const std::string& text, Settings& out);

// Decoding of base64 settings: standard alphabet, padding required; every
// line feed removed from the decoded text. On a decoder error the error text
// is printed to standard output on a line of its own and "" is returned.
std::string base64ToStr(const std::string& text);

// A list setting: split at ",", blanks trimmed, empty names dropped.
std::vector<std::string> SplitList(const std::string& value);

// Integer settings: decimal or 0x/0o/0b/leading-0 prefixed, underscores
// between digits; anything else gives `fallback`.
int64_t ParseIntSetting(const std::string& value, int64_t fallback);
// Flag settings: the thirteen true spellings give true, everything else false.
bool ParseFlagSetting(const std::string& value);

}  // namespace trel
