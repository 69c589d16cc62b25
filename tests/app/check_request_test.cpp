// A check run's request crosses to its process whole: settings, the row's
// parameters byte for byte (a package name need not be UTF-8), and the job.
#include <gtest/gtest.h>

#include "app/check_request.h"

namespace trel {
namespace {

// Fills a CheckRequest with distinct values, encodes it, decodes the result and compares the
// fields, so that a value lost or put into another field shows up. Text that is no request must
// come back as an error result.
TEST(CheckRequest, EveryPartSurvivesTheTrip) {
  CheckRequest sent;
  sent.job = "extract";
  sent.args = {"/a", "/b"};
  sent.check = "HookSpecFileCheck";
  sent.param.Id = 42;
  // The byte e9 opens a multi-byte sequence in UTF-8, but a plain "-" follows, so an encoding that
  // insists on valid UTF-8 would refuse or change it.
  sent.param.SrpmName = "caf\xe9-1.0-1.src.rpm";  // Latin-1, not UTF-8
  sent.param.FilePath = "/opt/files/trel/hook/7/caf\xe9-1.0-1.src.rpm";
  // The quote inside the value would end a quoted string early if the encoding did not escape it.
  sent.settings.pgsql.DATA_SK = "pass\"word";
  sent.settings.hook.LICENSE_INHOUSE_PACKAGES = "a, b";
  sent.settings.sandbox.UID_COUNT = 7;
  sent.settings.cluster.CREATE_TABLES = true;
  sent.conninfo = "host='db' password='x'";
  sent.hook_root = "/tmp/root";
  sent.compatibility_jump = {"x", "y"};
  sent.license_token = "token";
  sent.limits = {256, 10, 20};

  Result<CheckRequest> got = DecodeCheckRequest(EncodeCheckRequest(sent));
  // Stops here on an error, since the lines below dereference the result.
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->job, "extract");
  EXPECT_EQ(got->args, sent.args);
  EXPECT_EQ(got->check, sent.check);
  EXPECT_EQ(got->param.Id, 42);
  EXPECT_EQ(got->param.SrpmName, sent.param.SrpmName);
  EXPECT_EQ(got->param.FilePath, sent.param.FilePath);
  EXPECT_EQ(got->settings.pgsql.DATA_SK, "pass\"word");
  EXPECT_EQ(got->settings.hook.LICENSE_INHOUSE_PACKAGES, "a, b");
  EXPECT_EQ(got->settings.sandbox.UID_COUNT, 7);
  EXPECT_TRUE(got->settings.cluster.CREATE_TABLES);
  EXPECT_EQ(got->conninfo, sent.conninfo);
  EXPECT_EQ(got->hook_root, "/tmp/root");
  EXPECT_EQ(got->compatibility_jump, sent.compatibility_jump);
  EXPECT_EQ(got->license_token, "token");
  EXPECT_EQ(got->limits.memory_mb, 256);
  EXPECT_EQ(got->limits.time_seconds, 20);

  EXPECT_FALSE(DecodeCheckRequest("not a request"));
}

}  // namespace
}  // namespace trel
