#pragma once
// The licence service's scan job: upload the package for a passive scan,
// poll the job until it ends, store its HTML detail report.
//
// Every request goes through the shared retrying client. The upload carries
// the access token as "Bearer <token>", the result query and the report
// download carry it bare. The token never appears in a log line or an error
// text; a service message that echoes it is logged with it masked.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "checks/license/license_package.h"
#include "core/error.h"
#include "core/settings.h"
#include "net/http_client.h"

namespace trel {

class LicenseToken;

// How long the result is polled for and how long between two queries.
struct LicenseTiming {
  std::chrono::nanoseconds deadline = std::chrono::minutes(10);
  std::chrono::nanoseconds wait = std::chrono::seconds(10);
};

// What the requests need: the shared client, the settings and the token
// held by the service (nullptr reads as empty).
struct LicenseClient {
  const HttpClient& http;
  const HookSettings& hook;
  const LicenseToken* token = nullptr;

  std::string Token() const;
};

// Uploads the package file, streamed from disk, with the scan template
// chosen for it (checks/license_template.h). Gives the scan job id, or the
// empty text when no job was created (the reason is logged).
std::string CreateRpmLicenseTask(const LicenseClient& client, const LicensePackage& package,
                                 const std::string& template_uuid);

struct LicenseQueryResult {
  std::string text;    // the summary JSON when finished, else a message; empty: the query failed
  std::string result;  // the service's result when finished
  bool finished = false;
};

// Polls the job: the first query at once, then one every timing.wait until
// the job ends or timing.deadline has passed. A finished job's report is
// stored at `report_path` (LicenseReportPath) and linked from the summary.
LicenseQueryResult QueryLicenseTaskResult(const LicenseClient& client, const std::string& job_id,
                                          const std::string& report_path, int64_t xflow_id,
                                          const LicenseTiming& timing = {});

// Where a job's report is stored: the licence report directory of the
// workflow, under "<name>-<version>-<unix seconds>.html" taken as one path
// element (the name and version come from the package).
std::string LicenseReportPath(int64_t xflow_id, const std::string& name, const std::string& version,
                              std::time_t now);

// Downloads the report and writes it (directories 0755, file 0644). A path
// that would not land directly inside the workflow's report directory is
// refused with an error, and nothing is written through a symbolic link.
Status saveLicenseDetailHtml(const std::string& report_path, const std::string& download_url,
                             const LicenseClient& client);

}  // namespace trel
